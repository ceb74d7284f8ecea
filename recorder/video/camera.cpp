#include "recorder/video/camera.h"

#include "recorder/control/recording_error.h"

namespace recorder {

void Camera::start(const std::optional<std::string>&) { throw fail("Camera capture is unavailable"); }

void Camera::stop() {}

} // namespace recorder
