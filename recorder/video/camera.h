#pragma once

#include <optional>
#include <string>

namespace recorder {

// The presenter camera laid over the frames.
// Camera capture is not built yet: `start` fails with "Camera capture is unavailable".
class Camera {
public:
    void start(const std::optional<std::string>& device);
    void stop();
};

} // namespace recorder
