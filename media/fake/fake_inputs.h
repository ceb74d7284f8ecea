#pragma once

// Opened fake devices: each streams its script into the session's output on a delivery
// thread of its own, from the session's start to its stop.

#include "media/capture_backend.h"
#include "media/fake/delivery_thread.h"
#include "media/fake/scenario.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace media::fake {

// The fake's host clock: the monotonic clock, run `speed` times as fast from the platform's
// creation on, so that a test can capture minutes of sound in seconds. Fixed at creation, so
// any thread may read it.
class HostClock {
public:
    using Steady = std::chrono::steady_clock;
    explicit HostClock(double speed) : speed_(speed), epoch_(Steady::now()) {}
    std::chrono::nanoseconds now() const;
    // The monotonic time at which the host clock reads `host`.
    Steady::time_point steadyAt(std::chrono::nanoseconds host) const;

private:
    const double speed_;
    const Steady::time_point epoch_;
};

// What the scenario says about the session's answers for one device.
struct InputRules {
    bool acceptsInput = true;
    bool acceptsOutput = true;
};

// A camera session's runtime error: posted `after` its start, with `error` as its text.
struct RuntimeFailure {
    std::chrono::milliseconds after{0};
    std::optional<std::string> error;
};

// Started and stopped by the thread that runs the session; the delivery thread owns copies
// of everything it uses, so it never reads the input's fields.
class FakeInput : public StreamingInput {
public:
    FakeInput(std::shared_ptr<const CaptureDevice> device, InputRules rules)
        : device_(std::move(device)), rules_(rules)
    {
    }
    const CaptureDevice& device() const override { return *device_; }
    bool acceptsInput() const override { return rules_.acceptsInput; }
    bool acceptsOutput() const override { return rules_.acceptsOutput; }
    void stop() override { thread_.stop(); }

protected:
    DeliveryThread thread_;

private:
    std::shared_ptr<const CaptureDevice> device_;
    InputRules rules_;
};

std::shared_ptr<StreamingInput> makeCameraInput(std::shared_ptr<const CaptureDevice> device,
                                                const CameraScript& script, InputRules rules,
                                                std::optional<RuntimeFailure> failure);

std::shared_ptr<StreamingInput> makeMicrophoneInput(std::shared_ptr<const CaptureDevice> device,
                                                    const MicrophoneScript& script, InputRules rules,
                                                    std::shared_ptr<const HostClock> clock);

} // namespace media::fake
