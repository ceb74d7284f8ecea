#pragma once

// Which of a camera's formats a session streams: the size nearest 640×480, YUYV unless
// only MJPEG reaches 30 fps there.

#include "media/linux/capture/v4l2_kernel.h"
#include "media/linux/capture/v4l2_picture.h"

#include <cstdint>
#include <optional>

namespace media {

struct V4l2Format {
    std::uint32_t pixelFormat = 0; // the V4L2 fourcc
    FrameEncoding encoding = FrameEncoding::yuyv;
    int width = 0;
    int height = 0;
    // false only when the driver lists its frame rates and none reaches 30 fps.
    bool reachesThirtyFps = true;
};

inline constexpr int kPreferredWidth = 640;
inline constexpr int kPreferredHeight = 480;

// Asks the open node `fd` for its formats, sizes and frame rates. nullopt: the camera offers
// neither YUYV nor MJPEG.
std::optional<V4l2Format> chooseV4l2Format(V4l2Kernel& kernel, int fd);

} // namespace media
