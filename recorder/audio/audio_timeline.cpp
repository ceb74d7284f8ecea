#include "recorder/audio/audio_timeline.h"

namespace recorder {

bool AudioTimeline::follows(std::uint64_t timestamp) const
{
    if (rate_ == 0)
        return false;
    // |t × 48,000 / 10⁶ − (origin / 10⁶ + frames × 48,000 / rate)| ≤ 1, multiplied out by
    // 10⁶ × rate: two hours at 96 kHz reach 3.3 × 10¹⁹, past 64 bits.
    using Wide = __int128;
    const Wide block = Wide(timestamp) * kOutputRate * rate_;
    const Wide end = Wide(origin_) * rate_ + Wide(frames_) * kOutputRate * 1'000'000;
    const Wide distance = block > end ? block - end : end - block;
    return distance <= Wide(rate_) * 1'000'000;
}

std::uint64_t AudioTimeline::exactEnd() const
{
    if (rate_ == 0)
        return origin_;
    return origin_ + std::uint64_t(__int128(frames_) * kOutputRate * 1'000'000 / rate_);
}

void AudioTimeline::start(std::uint64_t position, std::uint64_t origin, std::uint32_t rate, std::uint32_t channels)
{
    start_ = position;
    origin_ = origin;
    frames_ = 0;
    rate_ = rate;
    channels_ = channels;
}

} // namespace recorder
