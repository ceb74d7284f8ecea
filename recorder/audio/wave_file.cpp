#include "recorder/audio/wave_file.h"

#include "media/audio_converter.h"
#include "media/platform_error.h"
#include "media/posix_io.h"
#include "recorder/control/codec.h"
#include "recorder/control/recording_error.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

// Output frames are written as the machine's int16 values, and sample words are read with
// memcpy instead of `integer` per sample: both take the little-endian layout for granted.
static_assert(std::endian::native == std::endian::little, "WaveFile assumes a little-endian machine");

constexpr std::uint64_t kOutputRate = AudioTimeline::kOutputRate;
constexpr std::uint64_t kLowestRate = 8'000;
constexpr std::uint64_t kHighestRate = 96'000;
constexpr std::uint64_t kLargestRiffSize = 4'294'967'295;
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

Bytes WaveFile::header(std::uint64_t data)
{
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
    return header;
}

namespace {

// What an earlier recording into the same folder leaves and a new one may replace: a file
// whose header area is still zero (abandoned unfinished: the movie was discarded) or a
// finished file without data (presentation audio that never came).
bool leftoverWithoutAudio(const std::filesystem::path& path, std::uintmax_t size)
{
    Bytes header(WaveFile::kHeaderSize);
    std::ifstream in(path, std::ios::binary);
    if (size < WaveFile::kHeaderSize || !in.read(reinterpret_cast<char*>(header.data()), WaveFile::kHeaderSize))
        return false;
    return std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })
        || (size == WaveFile::kHeaderSize && header == WaveFile::header(0));
}

// Source samples go into the resampler clipped, as they would be written: a filter fed with
// values near the float range could overflow to infinities.
float clipped(std::uint32_t bits) { return std::clamp(std::bit_cast<float>(bits), -1.0f, 1.0f); }

} // namespace

void WaveFile::clearLeftover(const std::filesystem::path& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0)
        return; // nothing there, or a path that cannot hold a file: creation will say
    if (!S_ISREG(entry.st_mode) || !leftoverWithoutAudio(path, static_cast<std::uintmax_t>(entry.st_size)))
        throw media::PlatformError::posix(EEXIST, path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw media::PlatformError::posix(errno, path.string());
}

int WaveFile::closeFile() noexcept
{
    if (!file_.isValid())
        return 0;
    const int syncError = media::data_sync::forget(file_.get());
    const int closeError = file_.close();
    return syncError != 0 ? syncError : closeError;
}

WaveFile::WaveFile(std::filesystem::path url) : url_(std::move(url))
{
    clearLeftover(url_);
    {
        media::UniqueFd created(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        const std::uint8_t zeros[WaveFile::kHeaderSize] = {};
        if (created.get() < 0 || media::writeFully(created.get(), zeros, sizeof zeros) != 0 || created.close() != 0)
            throw fail("Cannot create recording audio");
    }
    file_.reset(::open(url_.c_str(), O_RDWR | O_CLOEXEC));
    if (file_.get() < 0)
        throw media::PlatformError::posix(errno, url_.string());
    if (::lseek(file_.get(), 0, SEEK_END) < 0)
        throw media::PlatformError::posix(errno, url_.string());
    // The samples reach the disk as they come; the header only at finish.
    media::data_sync::watch(file_.get());
}

WaveFile::~WaveFile() { closeFile(); }
WaveFile::WaveFile(WaveFile&&) noexcept = default;

void WaveFile::append(std::span<const std::uint8_t> block, std::uint64_t timestamp)
{
    owner_.assertOnOwnerThread("WaveFile");
    if (block.size() < kBlockHeaderSize || timestamp > kLatestTimestamp)
        throw fail("Invalid audio packet or timestamp");
    const std::uint64_t rate = integer(block, 0, 4);
    const std::uint64_t channels = integer(block, 4, 4);
    if (rate < kLowestRate || rate > kHighestRate || (channels != 1 && channels != 2)
        || (block.size() - kBlockHeaderSize) % (4 * channels) != 0)
        throw fail("Invalid audio format");
    const std::uint64_t frames = (block.size() - kBlockHeaderSize) / (4 * channels);
    if (frames > kMostBlockFrames)
        throw fail("Audio packet is too large");
    const auto r = static_cast<std::uint32_t>(rate);
    const auto c = static_cast<std::uint32_t>(channels);

    if (!timeline_.continues(timestamp, r, c)) {
        // A block within a frame of the end carries on from it exactly, even at another rate:
        // written where the run's samples end, timed from where it ends exactly; otherwise
        // its timestamp places it.
        const bool follows = timeline_.follows(timestamp);
        const std::uint64_t position = follows ? timeline_.end() : AudioTimeline::position(timestamp);
        const std::uint64_t origin = follows ? timeline_.exactEnd() : AudioTimeline::origin(timestamp);
        const bool sameConverter = converter_ && timeline_.rate() == r && timeline_.channels() == c;
        endRun();
        if (position > samples_)
            writeSilence(position - samples_);
        dropping_ = samples_ - position;
        timeline_.start(position, origin, r, c);
        converted_ = 0;
        if (!sameConverter)
            converter_.reset();
    }

    const std::span<const std::uint8_t> samples = block.subspan(kBlockHeaderSize);
    if (rate == kOutputRate)
        appendDirect(samples, frames, channels);
    else
        appendConverted(samples, frames, channels);
    timeline_.extend(frames);
}

// 48 kHz: one output frame per source frame, no filter. Only the frames past the overlap are
// read, so only they are checked.
void WaveFile::appendDirect(std::span<const std::uint8_t> samples, std::uint64_t frames, std::uint64_t channels)
{
    const std::uint64_t dropped = std::min(dropping_, frames);
    const std::uint64_t kept = frames - dropped;
    auto output = std::make_unique_for_overwrite<std::int16_t[]>(static_cast<std::size_t>(2 * kept));
    const std::uint8_t* source = samples.data();
    const std::uint64_t rightChannel = channels - 1;
    auto convert = [source](std::uint64_t index) {
        std::uint32_t bits;
        std::memcpy(&bits, source + 4 * index, sizeof bits);
        if (nonFinite(bits))
            throw fail("Non-finite audio sample");
        return pcm(std::bit_cast<float>(bits));
    };
    std::int16_t* next = output.get();
    for (std::uint64_t frame = dropped; frame < frames; ++frame) {
        *next++ = convert(frame * channels);
        *next++ = convert(frame * channels + rightChannel);
    }
    write(output.get(), kept);
    dropping_ -= dropped;
}

// Other rates: the whole block feeds the resampler, so every sample is checked first.
void WaveFile::appendConverted(std::span<const std::uint8_t> samples, std::uint64_t frames, std::uint64_t channels)
{
    const std::size_t count = static_cast<std::size_t>(frames * channels);
    auto input = std::make_unique_for_overwrite<float[]>(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, samples.data() + 4 * i, sizeof bits);
        if (nonFinite(bits))
            throw fail("Non-finite audio sample");
        input[i] = clipped(bits);
    }
    if (!converter_)
        converter_ = media::makeAudioConverter(static_cast<int>(timeline_.rate()), kOutputRate,
                                               static_cast<int>(channels));
    resampled_.clear();
    converter_->convert(input.get(), static_cast<std::size_t>(frames), resampled_);
    writeConverted(resampled_.data(), resampled_.size() / channels, static_cast<std::uint32_t>(channels));
}

void WaveFile::endRun()
{
    if (timeline_.running() && converter_) {
        // The filter's tail, cut or padded to what the run owes: the resampler rounds its
        // length up, the timeline down.
        const std::uint32_t channels = timeline_.channels();
        const std::uint64_t owed = timeline_.length() - std::min(converted_, timeline_.length());
        resampled_.clear();
        converter_->drain(resampled_);
        resampled_.resize(static_cast<std::size_t>(owed * channels), 0.0f);
        writeConverted(resampled_.data(), owed, channels);
    }
    timeline_.stop();
}

void WaveFile::writeConverted(const float* samples, std::uint64_t frames, std::uint32_t channels)
{
    converted_ += frames;
    const std::uint64_t dropped = std::min(dropping_, frames);
    dropping_ -= dropped;
    const std::uint64_t kept = frames - dropped;
    auto output = std::make_unique_for_overwrite<std::int16_t[]>(static_cast<std::size_t>(2 * kept));
    const float* source = samples + dropped * channels;
    const std::uint32_t right = channels - 1;
    for (std::uint64_t i = 0; i < kept; ++i, source += channels) {
        output[2 * i] = pcm(source[0]);
        output[2 * i + 1] = pcm(source[right]);
    }
    write(output.get(), kept);
}

void WaveFile::write(const std::int16_t* frames, std::uint64_t count)
{
    if (int error = media::writeFully(file_.get(), frames, static_cast<std::size_t>(4 * count)))
        throw media::PlatformError::posix(error, url_.string());
    samples_ += count;
    if (int error = media::data_sync::wrote(file_.get()))
        throw media::PlatformError::posix(error, url_.string());
}

void WaveFile::writeSilence(std::uint64_t frames)
{
    std::uint64_t remaining = 4 * frames;
    while (remaining > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof kSilence));
        if (int error = media::writeFully(file_.get(), kSilence, piece))
            throw media::PlatformError::posix(error, url_.string());
        remaining -= piece;
    }
    samples_ += frames;
    if (int error = media::data_sync::wrote(file_.get()))
        throw media::PlatformError::posix(error, url_.string());
}

void WaveFile::finish()
{
    owner_.assertOnOwnerThread("WaveFile");
    endRun();
    // d + 36 > 4,294,967,295 with d = 4 × samples, without forming d.
    if (samples_ > (kLargestRiffSize - 36) / 4)
        throw fail("Audio file limit reached");
    const Bytes header = WaveFile::header(4 * samples_);

    if (::lseek(file_.get(), 0, SEEK_SET) < 0)
        throw media::PlatformError::posix(errno, url_.string());
    if (int error = media::writeFully(file_.get(), header.data(), header.size()))
        throw media::PlatformError::posix(error, url_.string());
    if (int error = closeFile())
        throw media::PlatformError::posix(error, url_.string());
}

void WaveFile::closeHandle() noexcept
{
    owner_.assertOnOwnerThread("WaveFile");
    closeFile();
}

} // namespace recorder
