// Compiled with AVX2 (CMakeLists.txt); called only where the processor has it.
#include "media/digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace media {

Digest digestOfAvx2(std::span<const std::uint8_t> bytes)
{
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return {hash.low64, hash.high64};
}

} // namespace media
