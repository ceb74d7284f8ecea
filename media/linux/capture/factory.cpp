/*
 * Creates the capture platform on first use and shares it afterwards.
 */
#include "media/linux/capture/linux_capture.h"

namespace media {

CapturePlatform& capturePlatform()
{
    static std::unique_ptr<CapturePlatform> platform = makeLinuxCapturePlatform();
    return *platform;
}

} // namespace media
