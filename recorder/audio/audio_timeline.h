#pragma once

#include <algorithm>
#include <cstdint>

namespace recorder {

// Where a WAV file's audio ends on the recording's timeline, exactly: the blocks of the
// current run (one rate and channel count, each following on from the last) end at the
// run's origin plus its source frames at its rate, a point that microsecond timestamps can
// only come near. A block that starts within one output frame of that point continues the
// run; anything else is a gap or an overlap. The origin is kept exactly (the first block's
// timestamp, or the exact end of the run it carries on from), not as the whole output frame
// the run is written from: a stream that starts a fraction of a frame after a frame boundary
// would otherwise seem to start up to a frame early, and a block that follows on exactly
// could then look like a gap by a frame and get a silent frame before it. Pure arithmetic;
// the WAV writer owns one.
class AudioTimeline {
public:
    static constexpr std::uint64_t kOutputRate = 48'000;

    // Output frame of a timestamp (µs), rounded down: ⌊t × 48,000 / 1,000,000⌋.
    static std::uint64_t position(std::uint64_t timestamp) { return timestamp * kOutputRate / 1'000'000; }

    // Whether a block at `timestamp` starts within one output frame of the run's exact end.
    bool follows(std::uint64_t timestamp) const;
    // Whether it also has the run's rate and channel count, so one conversion carries on.
    bool continues(std::uint64_t timestamp, std::uint32_t rate, std::uint32_t channels) const
    {
        return rate == rate_ && channels == channels_ && follows(timestamp);
    }

    // A new run written from output frame `position`, starting exactly at `origin` (in units
    // of 1/48,000,000,000 s: a timestamp in µs times 48,000).
    void start(std::uint64_t position, std::uint64_t origin, std::uint32_t rate, std::uint32_t channels);
    void extend(std::uint64_t frames) { frames_ += frames; }
    // No run: the next block is placed by its timestamp alone.
    void stop() { rate_ = 0; }
    bool running() const { return rate_ != 0; }

    std::uint32_t rate() const { return rate_; }
    std::uint32_t channels() const { return channels_; }
    // Output frames the run owes: up to its exact end rounded down. Counted from the exact
    // origin, not as ⌊source frames × 48,000 / rate⌋ from the whole frame it is written from:
    // that lost the origin's fraction of a frame at every change of rate (1,000-frame blocks
    // alternating between 44.1 and 48 kHz came out 0.44 frames shorter a change, and drifted).
    std::uint64_t length() const { return end() - start_; }
    // The output frame where the run's written samples end: ⌊exact end⌋.
    std::uint64_t end() const { return rate_ == 0 ? start_ : std::max(start_, exactEnd() / 1'000'000); }
    // Where the run ends exactly, as an origin for the run that carries on from it.
    std::uint64_t exactEnd() const;
    // The origin of a run that starts at `timestamp` (µs).
    static std::uint64_t origin(std::uint64_t timestamp) { return timestamp * kOutputRate; }

private:
    std::uint64_t start_ = 0;   // output frame
    std::uint64_t origin_ = 0;  // 1/48,000,000,000 s
    std::uint64_t frames_ = 0;  // source frames since the start
    std::uint32_t rate_ = 0;    // 0: no run
    std::uint32_t channels_ = 0;
};

} // namespace recorder
