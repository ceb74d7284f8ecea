/*
 * Works out how many whole audio frames can be recovered from a WAV file, whether or not its
 * header was written. The path overload collects the file's size and leading bytes and leaves the
 * verdict to the span overload, which touches no file.
 */
#include "recorder/audio/wave_recovery.h"

#include "recorder/audio/wave_file.h"

#include "media/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {
namespace {

constexpr std::size_t kHeaderSize = WaveFile::kHeaderSize;
constexpr std::uint64_t kFrameBytes = 4;

std::uint32_t little32(const std::uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow at 24.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// These bytes vary with the recording's length, so the comparison with a zero-length header must
// skip them.
bool sizeField(std::size_t offset) { return (offset >= 4 && offset < 8) || offset >= 40; }

} // namespace

std::optional<RecoverableWave> recoverableWave(std::span<const std::uint8_t> header, std::uint64_t fileSize)
{
    if (header.size() < kHeaderSize || fileSize < kHeaderSize)
        return std::nullopt;
    // Division drops a partly written last frame: a file of 1,050 bytes gives 1,006 / 4 = 251
    // frames.
    const std::uint64_t present = (fileSize - kHeaderSize) / kFrameBytes;
    if (std::all_of(header.begin(), header.begin() + kHeaderSize, [](std::uint8_t b) { return b == 0; }))
        return RecoverableWave{present, false};
    // The header the WAV writer's `finish` writes, but for its two size fields.
    static const std::vector<std::uint8_t> finished = WaveFile::header(0);
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        if (!sizeField(i) && header[i] != finished[i])
            return std::nullopt;
    const std::uint64_t declared = little32(&header[40]) / kFrameBytes;
    // A file cut short after finishing may declare 1,000 frames and hold 500; the smaller count
    // keeps readers inside it.
    return RecoverableWave{std::min(declared, present), true};
}

std::optional<RecoverableWave> recoverableWave(const std::filesystem::path& path)
{
    media::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        return std::nullopt;
    const int fd = file.get();
    std::uint8_t header[kHeaderSize];
    std::size_t held = 0;
    struct stat info {};
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A read may return fewer bytes than asked. End of file or an error leaves `held` below 44,
    // which the span overload rejects.
    while (readable && held < sizeof header) {
        const ssize_t got = ::pread(fd, header + held, sizeof header - held, static_cast<off_t>(held));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        held += static_cast<std::size_t>(got);
    }
    file.reset();
    if (!readable)
        return std::nullopt;
    return recoverableWave(std::span<const std::uint8_t>(header, held), static_cast<std::uint64_t>(info.st_size));
}

} // namespace recorder
