#pragma once

#include <cstddef>
#include <string>

namespace media {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text;
// the whole text when it is shorter. A cluster is never cut.
std::string prefixGraphemes(const std::string& text, std::size_t count);

} // namespace media
