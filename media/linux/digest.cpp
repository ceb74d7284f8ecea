#include "media/digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace media {

Digest digestOf(std::span<const std::uint8_t> bytes)
{
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return {hash.low64, hash.high64};
}

} // namespace media
