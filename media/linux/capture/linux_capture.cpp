/*
 * Joins a V4L2 and a Pulse backend into one capture platform.
 */
#include "media/linux/capture/linux_capture.h"

namespace media {

std::unique_ptr<CapturePlatform> makeLinuxCapturePlatform()
{
    return std::make_unique<BasicCapturePlatform>(makeV4l2Backend(), makePulseBackend());
}

} // namespace media
