#pragma once

#include "camera/packet.h"
#include "media/capture.h"
#include "media/image.h"
#include "media/owner_thread.h"

#include <chrono>
#include <functional>
#include <optional>

namespace camera {

// 1/15 s rounded up to the clock's nanosecond: a reading this far after the last accepted
// frame is at least 1/15 s after it, one nanosecond less is not.
inline constexpr std::chrono::nanoseconds frameInterval{66'666'667};

// Whether a frame read at `now` comes too early after the frame accepted at `last` (nullopt:
// none yet, the distant past). A clock that went back also makes it too early.
bool tooEarly(std::optional<std::chrono::system_clock::time_point> last, std::chrono::system_clock::time_point now);

// The uniform factor that fits a `width` × `height` picture inside 640 × 360 without
// enlarging it.
double scaleFactor(int width, int height);

// Receives the camera's frames and sends at most 15 a second as JPEG packets of at most
// 640 × 360. Owned by the frame delivery queue: every call after construction comes from it.
class Preview final : public media::VideoDataOutputDelegate {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Wall-clock time, as the rate limit is defined: a clock stepped back holds the frames
    // until it passes the last accepted one again.
    explicit Preview(int output = STDOUT_FILENO, Clock now = [] { return std::chrono::system_clock::now(); });

    void captureOutput(const media::VideoSampleBuffer& sample) override;

private:
    media::OwnerThread owner_; // the delivery queue
    int output_;
    Clock now_;
    std::optional<std::chrono::system_clock::time_point> last_; // when the last frame was accepted
    media::BgraImage scaled_;
    media::JpegEncoder encoder_;
};

} // namespace camera
