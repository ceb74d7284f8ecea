#pragma once

#include "media/owner_thread.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace media {
class AudioConverter;
}

namespace recorder {

class WaveFile;

// Puts the microphone's buffers where they belong on the recording's timeline. A frame gives
// the anchor: the frame shown at `timestamp` arrived at host time `hostTime`, so sound
// captured at host time h belongs at timestamp + (h − hostTime). While the recording runs the
// buffers are written back to back, and the microphone's own clock, which runs a little fast
// or slow against the host clock, is followed by stretching the sound by up to 0.2 %: the
// narration stays with the picture, without a click. A buffer more than 100 ms later than
// the run has reached (sound the device lost) starts afresh there, after silence.
// After a pause the buffers wait for the next frame's anchor, so that a sender whose clock
// stopped during the pause and one whose clock ran on both get their narration in place.
// A frame that waited to be read (sent while the recorder was still starting, or behind
// others) was shown before it was read: its anchor is provisional. The buffers then wait for
// eight frames read as they arrived, or a second: the earliest timeline zero that two frames
// on time agree on within 5 ms (a sender in real time) places them, else the provisional
// anchor (a sender faster than real time, whose frames never agree). Used on the microphone's
// queue only.
class NarrationAligner {
public:
    explicit NarrationAligner(WaveFile& wave);
    ~NarrationAligner();
    NarrationAligner(const NarrationAligner&) = delete;
    NarrationAligner& operator=(const NarrationAligner&) = delete;

    // The frame at `timestamp` µs is being shown at `hostTime`: read as it arrived (`onTime`),
    // or at the latest then. true once the run's anchor is settled: later frames change nothing
    // until the next pause.
    bool anchor(std::uint64_t timestamp, std::chrono::nanoseconds hostTime, bool onTime);
    // One buffer of 48 kHz interleaved frames, finite, captured from `captured` on (nullopt:
    // right after the previous buffer). Fails with the WAV writer's errors.
    void append(std::span<const float> samples, std::uint32_t channels,
                std::optional<std::chrono::nanoseconds> captured);
    // Recording pauses: everything so far is written, and the buffers after it wait for the
    // next anchor.
    void interrupt();

    // How far the microphone's clock is being corrected, for the tests: the stretch factor.
    double stretch() const { return stretch_; }

private:
    struct Held {
        std::vector<float> samples;
        std::uint32_t channels;
        std::chrono::nanoseconds captured;
    };

    void place(std::span<const float> samples, std::uint32_t channels, std::chrono::nanoseconds captured);
    void settle();
    void releaseHeld();
    void closeRun();
    // Appends converted frames at the run's position.
    void write(const std::vector<float>& frames, std::uint32_t channels);

    media::OwnerThread owner_; // the microphone's queue
    WaveFile& wave_;
    // The anchor, as an output frame position (fractional) and the host time it was shown at.
    std::optional<std::pair<double, std::chrono::nanoseconds>> anchor_;
    bool waiting_ = true;                         // buffers are held until the next anchor
    bool settling_ = false;                       // the anchor is provisional, buffers still held
    std::chrono::nanoseconds settleBy_{0};        // sound captured from then on settles it
    std::vector<std::pair<double, std::chrono::nanoseconds>> onTime_; // this run's frames read on time, while settling
    std::deque<Held> held_;
    std::uint64_t heldFrames_ = 0;
    std::chrono::nanoseconds predicted_{0};       // when the next buffer was captured, if it cannot tell
    std::unique_ptr<media::AudioConverter> converter_;
    std::uint32_t channels_ = 0;                  // the converter's
    bool running_ = false;                        // a run is open: buffers follow on
    std::uint64_t position_ = 0;                  // output frame where the run's next frames go
    double error_ = 0;                            // smoothed: frames ahead of where the clock says
    double stretch_ = 1;
    std::vector<float> converted_;                // reused between buffers
};

} // namespace recorder
