/*
 * Hands a list of buffers to one descriptor with writev and keeps going until the last byte is
 * out.
 */
#include "demo/recorder_input.h"

#include <unistd.h>

namespace demo {

bool writeAll(int fd, std::span<iovec> pieces)
{
    std::size_t next = 0;
    while (next < pieces.size()) {
        ssize_t written = ::writev(fd, pieces.data() + next, static_cast<int>(pieces.size() - next));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (next < pieces.size() && left >= pieces[next].iov_len)
            left -= pieces[next++].iov_len;
        // The write ended inside this piece: 40 of 100 bytes sent leaves 60, recorded in the
        // caller's own array, which is therefore used up afterwards.
        if (left > 0) {
            pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
            pieces[next].iov_len -= left;
        }
    }
    return true;
}

iovec piece(std::span<const std::uint8_t> bytes)
{
    return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

} // namespace demo
