#pragma once

#include "media/capture_backend.h"

#include <memory>

namespace media {

// V4L2 cameras.
std::unique_ptr<DeviceBackend> makeV4l2Backend();
// PulseAudio microphones.
std::unique_ptr<DeviceBackend> makePulseBackend();

// Cameras through V4L2 and microphones through PulseAudio.
std::unique_ptr<CapturePlatform> makeLinuxCapturePlatform();

} // namespace media
