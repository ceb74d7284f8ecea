#pragma once

// The limiter of the mixed audio track: two full-scale sources summed must not clip.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace media {

// A stereo-linked look-ahead peak limiter. Its gain falls before a peak arrives (5 ms of
// look-ahead, so no sample passes the ceiling), holds for 100 ms, so that a steady loud
// passage gets a steady gain and no distortion, then recovers over about half a second.
// Below the ceiling it changes nothing. Output runs `latency()` frames behind the input.
// Used on one thread at a time.
class PeakLimiter {
public:
    static constexpr float kCeiling = 0.891f; // −1 dBFS: room for the AAC encoder's overshoot

    explicit PeakLimiter(int sampleRate);

    // Replaces `count` frames of each channel by the limited frames `latency()` earlier.
    void process(float* left, float* right, std::size_t count);
    std::size_t latency() const { return lookahead_; }

private:
    std::size_t lookahead_;
    std::size_t window_;          // look-ahead and hold: the span whose smallest gain counts
    double release_;              // how much of the way back to 1 the gain goes each frame
    std::size_t index_ = 0;       // frames processed
    // The smallest required gains of the window, oldest first, increasing (a monotonic queue).
    std::deque<std::pair<std::size_t, float>> minimum_;
    double envelope_ = 1;
    std::vector<double> recent_;  // the envelope's last lookahead + 1 values, averaged
    double recentSum_ = 0;
    std::vector<float> delayedLeft_;  // the input's last `lookahead_` frames
    std::vector<float> delayedRight_;
};

} // namespace media
