/*
 * Renders an error's message as quoted, escaped text, so that control characters and quotes in it
 * stay visible and unambiguous.
 */
#include "recorder/control/recording_error.h"

#include <cstdio>

namespace recorder {

std::string RecordingError::description() const
{
    std::string out = "message(\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied through; as negative chars they would
    // pass the `< 0x20` test.
    for (unsigned char c : message_) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\")";
    return out;
}

} // namespace recorder
