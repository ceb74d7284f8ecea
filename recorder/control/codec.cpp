#include "recorder/control/codec.h"

#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/control/interruptions.h"
#include "recorder/control/recording_error.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace recorder {
namespace {

// Whether the last read took all that standard input's pipe held: it asked for more than the
// pipe had, or for as much as the pipe can hold. Read by the control thread only.
bool emptied = false;

std::size_t pipeSize()
{
    static const int size = ::fcntl(0, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : SIZE_MAX;
}

} // namespace

void readExact(std::span<std::uint8_t> into)
{
    std::size_t held = 0;
    while (held < into.size()) {
        waitForInput(emptied);
        const std::size_t asking = into.size() - held;
        ssize_t got = ::read(0, into.data() + held, asking);
        emptied = got >= 0 && (static_cast<std::size_t>(got) < asking || asking >= pipeSize());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Standard input a parent left non-blocking: nothing there yet.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                media::awaitReady(0, POLLIN);
                continue;
            }
            throw media::PlatformError::posix(errno, "standard input");
        }
        if (got == 0)
            throw InputEnded();
        held += static_cast<std::size_t>(got);
    }
}

Bytes readExact(std::int64_t count)
{
    // Checked before the conversion to size_t, where a negative count would become a huge
    // allocation. Zero passes and reads nothing.
    if (count < 0 || count > kMaximumPayload)
        throw fail("Invalid recording packet length");
    Bytes buffer(static_cast<std::size_t>(count));
    readExact(std::span<std::uint8_t>(buffer));
    return buffer;
}

std::uint64_t integer(std::span<const std::uint8_t> data, std::int64_t offset, std::int64_t count)
{
    // Subtracting from the size avoids overflow with a large offset. In a 13-byte header, 4 bytes
    // at offset 9 just fit, since 13 - 4 = 9.
    if (offset < 0 || count < 1 || count > 8 || static_cast<std::int64_t>(data.size()) - count < offset)
        throw fail("Invalid packet header");
    std::uint64_t result = 0;
    for (std::int64_t i = 0; i < count; ++i)
        result |= std::uint64_t{data[static_cast<std::size_t>(offset + i)]} << (8 * i);
    return result;
}

Bytes little(std::uint64_t value, std::int64_t count)
{
    Bytes out(static_cast<std::size_t>(count), 0);
    // Shifting a 64-bit value by 64 or more is undefined, so later bytes keep their initial zero.
    for (std::int64_t i = 0; i < count && i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    return out;
}

} // namespace recorder
