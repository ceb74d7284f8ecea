// The frame parts' fingerprint: the processor's fastest build of the hash gives what the
// portable one gives, at every length and alignment a frame part can have.

#include "media/digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(Digest, EqualsThePortableHashAndTellsPartsApart)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(300'000);
    for (auto& b : bytes)
        b = std::uint8_t(random());
    for (std::size_t size : {0u, 1u, 16u, 17u, 128u, 240u, 241u, 1024u, 7'680u, 262'144u, 299'999u}) {
        for (std::size_t offset : {0u, 1u}) {
            const std::span<const std::uint8_t> part(bytes.data() + offset, std::min(size, bytes.size() - offset));
            const XXH128_hash_t portable = XXH3_128bits(part.data(), part.size());
            const media::Digest digest = media::digestOf(part);
            EXPECT_EQ(digest.low, portable.low64) << size << " at " << offset;
            EXPECT_EQ(digest.high, portable.high64) << size << " at " << offset;
        }
    }
    // One bit anywhere makes another fingerprint.
    const media::Digest whole = media::digestOf(bytes);
    for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
        bytes[at] ^= 0x10;
        EXPECT_FALSE(media::digestOf(bytes) == whole) << at;
        bytes[at] ^= 0x10;
    }
    EXPECT_TRUE(media::digestOf(bytes) == whole);
}

} // namespace
