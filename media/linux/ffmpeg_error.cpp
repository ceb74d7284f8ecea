// The FFmpeg domain of PlatformError: its reason is FFmpeg's own text for the code, or the
// back end's own where it refuses what it was given.

#include "media/platform_error.h"

#include <utility>

extern "C" {
#include <libavutil/error.h>
}

namespace media {

PlatformError PlatformError::ffmpeg(int error, const std::string& subject)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return PlatformError("FFmpeg", error, text, subject);
}

PlatformError PlatformError::ffmpeg(int error, std::string reason, const std::string& subject)
{
    return PlatformError("FFmpeg", error, std::move(reason), subject);
}

} // namespace media
