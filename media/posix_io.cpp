#include "media/posix_io.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace media {

int writeFully(int descriptor, const void* bytes, std::size_t size)
{
    const auto* next = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t wrote = ::write(descriptor, next, size);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (wrote == 0)
            return EIO;
        next += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

} // namespace media
