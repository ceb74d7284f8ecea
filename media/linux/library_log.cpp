// FFmpeg's log: silent, or into the diagnostic log.

#include "media/diagnostics.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace media {
namespace {

void toDiagnostics(void* context, int level, const char* format, va_list arguments)
{
    // FFmpeg applies av_log_set_level in its default callback, not before a custom one, so the
    // filter is needed here. Higher numbers are less severe.
    if (level > AV_LOG_WARNING)
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    std::string text = line;
    // A message of line breaks alone ends up empty and is dropped.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        diagnose("FFmpeg: " + text);
}

} // namespace

void routeLibraryLogs()
{
    // The first call decides; a later change in diagnosing() has no effect.
    static std::once_flag once;
    std::call_once(once, [] {
        if (diagnosing()) {
            av_log_set_level(AV_LOG_WARNING);
            av_log_set_callback(toDiagnostics);
        } else {
            av_log_set_level(AV_LOG_QUIET);
        }
    });
}

} // namespace media
