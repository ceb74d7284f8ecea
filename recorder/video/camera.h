#pragma once

#include "media/capture.h"
#include "media/mutex.h"
#include "media/owner_thread.h"

#include <memory>
#include <optional>
#include <string>

namespace recorder {

// The presenter camera: keeps only its latest picture, which every slide frame shows in
// its top-right corner. Started, read and stopped on the control thread; pictures arrive on
// its delivery queue, and `lock` guards the one thing both share.
class Camera final : public media::VideoDataOutputDelegate {
public:
    Camera();
    ~Camera() override;

    // Picks the device, checks access and starts the capture session. Fails with the errors
    // of those steps or "Camera capture is unavailable".
    void start(const std::optional<std::string>& device);
    // The latest picture, or null before the first one and after stop. Never copies pixels.
    std::shared_ptr<const media::PixelImage> image();
    void stop();

    void captureOutput(const media::VideoSampleBuffer& sample) override;

private:
    media::OwnerThread owner_; // the control thread
    std::unique_ptr<media::CaptureSession> session_;
    std::shared_ptr<media::VideoDataOutput> output_;
    media::Mutex lock_;
    std::shared_ptr<const media::PixelImage> latest_ GUARDED_BY(lock_);
    std::unique_ptr<media::SerialQueue> queue_;       // made by start
};

} // namespace recorder
