#include "media/peak_limiter.h"

#include <algorithm>
#include <cmath>

namespace media {

// The gain applied to a frame is the average of the envelope over the look-ahead that
// follows it, and every one of those envelope values is at most the gain that frame needs
// (each comes from a window that includes it): the frame ends at or below the ceiling.
PeakLimiter::PeakLimiter(int sampleRate)
    : lookahead_(static_cast<std::size_t>(sampleRate) / 200),
      window_(lookahead_ + static_cast<std::size_t>(sampleRate) / 10 + 1),
      release_(1.0 - std::exp(-1.0 / (0.15 * sampleRate))),
      recent_(lookahead_ + 1, 1.0),
      recentSum_(static_cast<double>(lookahead_ + 1)),
      delayedLeft_(lookahead_, 0.0f),
      delayedRight_(lookahead_, 0.0f)
{
}

void PeakLimiter::process(float* left, float* right, std::size_t count)
{
    const std::size_t span = recent_.size();
    for (std::size_t i = 0; i < count; ++i, ++index_) {
        const float peak = std::max(std::abs(left[i]), std::abs(right[i]));
        const float needed = peak > kCeiling ? kCeiling / peak : 1.0f;
        while (!minimum_.empty() && minimum_.back().second >= needed)
            minimum_.pop_back();
        minimum_.emplace_back(index_, needed);
        while (minimum_.front().first + window_ <= index_)
            minimum_.pop_front();
        const double lowest = minimum_.front().second;
        envelope_ = lowest < envelope_ ? lowest : envelope_ + (lowest - envelope_) * release_;

        double& slot = recent_[index_ % span];
        recentSum_ += envelope_ - slot;
        slot = envelope_;
        const auto gain = static_cast<float>(std::min(1.0, recentSum_ / static_cast<double>(span)));

        const std::size_t at = index_ % lookahead_;
        const float outLeft = delayedLeft_[at] * gain;
        const float outRight = delayedRight_[at] * gain;
        delayedLeft_[at] = left[i];
        delayedRight_[at] = right[i];
        left[i] = outLeft;
        right[i] = outRight;
    }
}

} // namespace media
