#pragma once

#include <string>

namespace media {

// What `--version` prints: the program's version, then the FFmpeg and x264 libraries it runs
// on, each on a line of its own.
std::string versionText(const std::string& program);

// Writes `text` to standard output (1) or standard error (2), whole.
void writeText(int descriptor, const std::string& text);

} // namespace media
