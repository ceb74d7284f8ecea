#include "media/fake/fake_inputs.h"

#include <algorithm>
#include <vector>

namespace media::fake {
namespace {

using Clock = std::chrono::steady_clock;

// Every picture of a fake camera is the same, so one immutable image is shared by all of
// them and by whoever still holds one.
class SolidImage final : public PixelImage {
public:
    SolidImage(int width, int height, std::array<std::uint8_t, 3> rgb)
        : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4)
    {
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = rgb[2];
            pixels_[i + 1] = rgb[1];
            pixels_[i + 2] = rgb[0];
            pixels_[i + 3] = 255;
        }
    }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return width_ * 4; }
    const std::uint8_t* bgra() const override { return pixels_.data(); }

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

class FakeCameraInput final : public FakeInput {
public:
    FakeCameraInput(std::shared_ptr<const CaptureDevice> device, const CameraScript& script, InputRules rules,
                    std::optional<RuntimeFailure> failure)
        : FakeInput(std::move(device), rules),
          picture_(std::make_shared<SolidImage>(script.width, script.height, script.color)),
          script_(script),
          period_(pacingInterval(1 / script.fps)),
          frames_(script.frames),
          failure_(std::move(failure))
    {
    }

    // The preset is not used: the picture size is the script's.
    void start(SessionPreset, BasicVideoDataOutput* video, BasicAudioDataOutput*,
               std::function<void(const std::optional<std::string>&)> failed) override
    {
        const auto startedAt = Clock::now(); // the runtime error counts from here
        thread_.start([video, picture = picture_, script = script_, period = period_, frames = frames_,
                       failure = failure_, failed = std::move(failed), startedAt](Pacer& pacer) mutable {
            const auto failAt = failure ? std::optional(startedAt + failure->after) : std::nullopt;
            auto next = startedAt;
            std::uint64_t delivered = 0;
            for (;;) {
                bool picturesLeft = !frames || delivered < *frames;
                if (!picturesLeft && !failAt)
                    return;
                auto wake = !picturesLeft ? *failAt : failAt ? std::min(next, *failAt) : next;
                if (!pacer.sleepUntil(wake))
                    return;
                if (failAt && Clock::now() >= *failAt) {
                    // A failed session delivers nothing more. The handler may stop the
                    // session from here; DeliveryThread::stop allows that.
                    failed(failure->error);
                    return;
                }
                if (video && script.changing) {
                    auto colour = script.color;
                    colour[2] = static_cast<std::uint8_t>(colour[2] + 4 * delivered);
                    picture = std::make_shared<SolidImage>(script.width, script.height, colour);
                }
                if (video)
                    video->deliver(picture);
                ++delivered;
                // A picture already overdue (a slow machine) goes at once and the cadence
                // carries on from there, as a camera's would, rather than catch up in a burst.
                next = std::max(next + period, Clock::now());
            }
        });
    }

private:
    std::shared_ptr<const PixelImage> picture_;
    CameraScript script_;
    Clock::duration period_;
    std::optional<std::uint64_t> frames_;
    std::optional<RuntimeFailure> failure_;
};

} // namespace

std::shared_ptr<StreamingInput> makeCameraInput(std::shared_ptr<const CaptureDevice> device,
                                                const CameraScript& script, InputRules rules,
                                                std::optional<RuntimeFailure> failure)
{
    return std::make_shared<FakeCameraInput>(std::move(device), script, rules, std::move(failure));
}

} // namespace media::fake
