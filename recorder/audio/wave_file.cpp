#include "recorder/audio/wave_file.h"

#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/control/codec.h"
#include "recorder/control/recording_error.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace recorder {

namespace {

// Output frames are written as the machine's int16 values, and sample words are read with
// memcpy instead of `integer` per sample: both take the little-endian layout for granted.
static_assert(std::endian::native == std::endian::little, "WaveFile assumes a little-endian machine");

constexpr std::uint64_t kOutputRate = 48'000;
constexpr std::uint64_t kLongestTimestamp = 7'200'000'000;
constexpr std::uint64_t kLowestRate = 8'000;
constexpr std::uint64_t kHighestRate = 96'000;
constexpr std::uint64_t kMostFrames = 192'000;
constexpr std::uint64_t kLargestRiffSize = 4'294'967'295;
constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kBlockHeaderSize = 8;

// Every gap is written from this one buffer, whatever its length.
alignas(64) constexpr std::uint8_t kSilence[16'384] = {};

bool nonFinite(std::uint32_t bits) { return (bits & 0x7F80'0000u) == 0x7F80'0000u; }

// x below −1 gives −32,767; otherwise min(x, 1) × 32,767 in float, rounded half away from
// zero as std::round would, without a libm call per sample. Exact: |scaled| ≤ 32,767, so
// scaled minus its truncation is representable.
std::int16_t pcm(float x)
{
    if (x < -1.0f)
        return -32'767;
    const float scaled = std::min(x, 1.0f) * 32'767.0f;
    auto whole = static_cast<std::int32_t>(scaled);
    const float rest = scaled - static_cast<float>(whole);
    whole += static_cast<std::int32_t>(rest >= 0.5f) - static_cast<std::int32_t>(rest <= -0.5f);
    return static_cast<std::int16_t>(whole);
}

void appendTag(Bytes& header, const char (&tag)[5]) { header.insert(header.end(), tag, tag + 4); }

void appendLittle(Bytes& header, std::uint64_t value, std::int64_t width)
{
    const Bytes encoded = little(value, width);
    header.insert(header.end(), encoded.begin(), encoded.end());
}

} // namespace

int WaveFile::Handle::close() noexcept
{
    if (descriptor_ < 0)
        return 0;
    const int syncError = media::data_sync::forget(descriptor_);
    const int closeError = ::close(std::exchange(descriptor_, -1)) == 0 ? 0 : errno;
    return syncError != 0 ? syncError : closeError;
}

WaveFile::WaveFile(std::filesystem::path url) : url_(std::move(url))
{
    {
        Handle created(::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        const std::uint8_t zeros[kHeaderSize] = {};
        if (created.get() < 0 || media::writeFully(created.get(), zeros, sizeof zeros) != 0 || created.close() != 0)
            throw fail("Cannot create recording audio");
    }
    handle_ = Handle(::open(url_.c_str(), O_RDWR | O_CLOEXEC));
    if (handle_.get() < 0)
        throw media::PlatformError::posix(errno, url_.string());
    if (::lseek(handle_.get(), 0, SEEK_END) < 0)
        throw media::PlatformError::posix(errno, url_.string());
    // The samples reach the disk as they come; the header only at finish.
    media::data_sync::watch(handle_.get());
}

void WaveFile::append(std::span<const std::uint8_t> block, std::uint64_t timestamp)
{
    if (block.size() < kBlockHeaderSize || timestamp > kLongestTimestamp)
        throw fail("Invalid audio packet or timestamp");
    const std::uint64_t rate = integer(block, 0, 4);
    const std::uint64_t channels = integer(block, 4, 4);
    if (rate < kLowestRate || rate > kHighestRate || (channels != 1 && channels != 2)
        || (block.size() - kBlockHeaderSize) % (4 * channels) != 0)
        throw fail("Invalid audio format");
    const std::uint64_t frames = (block.size() - kBlockHeaderSize) / (4 * channels);
    if (frames > kMostFrames)
        throw fail("Audio packet is too large");
    const std::uint64_t position = timestamp * kOutputRate / 1'000'000;

    if (position > samples_) {
        std::uint64_t remaining = 4 * (position - samples_);
        while (remaining > 0) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof kSilence));
            if (int error = media::writeFully(handle_.get(), kSilence, piece))
                throw media::PlatformError::posix(error, url_.string());
            remaining -= piece;
        }
        samples_ = position;
    }

    const std::uint64_t produced = frames * kOutputRate / rate;
    const std::uint64_t dropped = samples_ > position ? std::min(samples_ - position, produced) : 0;
    const std::uint64_t kept = produced - dropped;

    auto output = std::make_unique_for_overwrite<std::int16_t[]>(static_cast<std::size_t>(2 * kept));
    const std::uint8_t* source = block.data() + kBlockHeaderSize;
    const std::uint64_t rightChannel = channels - 1;
    auto convert = [source](std::uint64_t index) {
        std::uint32_t bits;
        std::memcpy(&bits, source + 4 * index, sizeof bits);
        if (nonFinite(bits))
            throw fail("Non-finite audio sample");
        return pcm(std::bit_cast<float>(bits));
    };
    std::int16_t* next = output.get();
    for (std::uint64_t j = dropped; j < produced; ++j) {
        const std::uint64_t frame = std::min(j * rate / kOutputRate, frames - 1);
        *next++ = convert(frame * channels);
        *next++ = convert(frame * channels + rightChannel);
    }

    if (int error = media::writeFully(handle_.get(), output.get(), static_cast<std::size_t>(4 * kept)))
        throw media::PlatformError::posix(error, url_.string());
    samples_ += kept;
    if (int error = media::data_sync::wrote(handle_.get()))
        throw media::PlatformError::posix(error, url_.string());
}

void WaveFile::finish()
{
    // d + 36 > 4,294,967,295 with d = 4 × samples, without forming d.
    if (samples_ > (kLargestRiffSize - 36) / 4)
        throw fail("Audio file limit reached");
    const std::uint64_t data = 4 * samples_;

    Bytes header;
    header.reserve(kHeaderSize);
    appendTag(header, "RIFF");
    appendLittle(header, data + 36, 4);
    appendTag(header, "WAVE");
    appendTag(header, "fmt ");
    appendLittle(header, 16, 4);
    appendLittle(header, 1, 2);
    appendLittle(header, 2, 2);
    appendLittle(header, kOutputRate, 4);
    appendLittle(header, 4 * kOutputRate, 4);
    appendLittle(header, 4, 2);
    appendLittle(header, 16, 2);
    appendTag(header, "data");
    appendLittle(header, data, 4);

    if (::lseek(handle_.get(), 0, SEEK_SET) < 0)
        throw media::PlatformError::posix(errno, url_.string());
    if (int error = media::writeFully(handle_.get(), header.data(), header.size()))
        throw media::PlatformError::posix(error, url_.string());
    if (int error = handle_.close())
        throw media::PlatformError::posix(error, url_.string());
}

void WaveFile::closeHandle() noexcept { handle_.close(); }

} // namespace recorder
