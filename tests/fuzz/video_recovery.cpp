// The video recovery reader: the input is a working file's bytes, read through the reader's
// ReadAt as the recovery reads a file. What it finds must lie within the file.

#include "media/video_recovery.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const media::ReadAt read = [data, size](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        if (offset >= size || into.empty())
            return 0;
        const std::size_t count = std::min<std::uint64_t>(into.size(), size - offset);
        std::memcpy(into.data(), data + offset, count);
        return count;
    };
    auto found = media::recoverableVideo(read, size);
    if (found && found->wholeBytes > size)
        __builtin_trap();
    return 0;
}
