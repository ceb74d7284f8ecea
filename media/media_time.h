#pragma once

#include <cstdint>
#include <numeric>

namespace media {

// An exact rational time, value / timescale seconds (the platform's CMTime).
struct MediaTime {
    std::int64_t value = 0;
    std::int64_t timescale = 1;

    static MediaTime micros(std::uint64_t us) { return {static_cast<std::int64_t>(us), 1'000'000}; }
    double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
};

// Exact sum over the least common time scale.
inline MediaTime add(MediaTime a, MediaTime b)
{
    std::int64_t scale = std::lcm(a.timescale, b.timescale);
    return {a.value * (scale / a.timescale) + b.value * (scale / b.timescale), scale};
}

// The earlier of two times, compared exactly.
inline MediaTime minimum(MediaTime a, MediaTime b)
{
    // a.value/a.timescale <= b.value/b.timescale, cross-multiplied in 128 bits.
    return static_cast<__int128>(a.value) * b.timescale <= static_cast<__int128>(b.value) * a.timescale ? a : b;
}

} // namespace media
