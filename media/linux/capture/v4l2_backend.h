#pragma once

// V4L2 cameras on a kernel of the caller's choosing; makeV4l2Backend() (linux_capture.h)
// is this on the real kernel, /dev and /dev/v4l/by-id.

#include "media/capture_backend.h"
#include "media/linux/capture/v4l2_kernel.h"

#include <filesystem>
#include <memory>

namespace media {

// Cameras are the video* nodes of `devFolder`; `byIdFolder` holds the links that name them.
std::unique_ptr<DeviceBackend> makeV4l2Backend(std::shared_ptr<V4l2Kernel> kernel, std::filesystem::path devFolder,
                                               std::filesystem::path byIdFolder);

} // namespace media
