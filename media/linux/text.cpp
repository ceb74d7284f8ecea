/*
 * Cuts UTF-8 text to its first count grapheme clusters by walking code points and counting the
 * breaks utf8proc reports, so combining marks stay with their base.
 */
#include "media/text.h"

#include <utf8proc.h>

namespace media {

std::string prefixGraphemes(const std::string& text, std::size_t count)
{
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    std::size_t clusters = 0;
    utf8proc_ssize_t at = 0;
    while (at < size) {
        utf8proc_int32_t codepoint;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &codepoint);
        if (length <= 0) { // a malformed byte counts as a character of its own
            codepoint = 0xFFFD;
            length = 1;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            // Cutting waits for the next cluster to start: with count 1, "e", a combining accent
            // and "x" keep the first two code points.
            if (clusters == count)
                return text.substr(0, static_cast<std::size_t>(at));
            ++clusters;
        }
        previous = codepoint;
        at += length;
    }
    return text;
}

} // namespace media
