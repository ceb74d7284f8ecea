#pragma once

#include <cstddef>

namespace media {

// Writes all `size` bytes to the descriptor, through interruptions and short writes. Returns
// 0, or the errno of the write that failed (EIO for a write that took nothing).
int writeFully(int descriptor, const void* bytes, std::size_t size);

} // namespace media
