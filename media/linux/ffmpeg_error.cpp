// The FFmpeg domain of PlatformError: its reason is FFmpeg's own text for the code.

#include "media/platform_error.h"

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

} // namespace media
