#pragma once

// A 128-bit fingerprint of bytes (XXH3): cheap enough to take of every part of every frame
// while the part is still in the cache. Equal fingerprints mean equal bytes but for a chance of
// one in 2^128.

#include <cstdint>
#include <span>

namespace media {

struct Digest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Digest&) const = default;
};

Digest digestOf(std::span<const std::uint8_t> bytes);

} // namespace media
