// Assets and the composition of the final movie.

#include "media/linux/export_internal.h"

#include "media/diagnostics.h"
#include "media/posix_io.h"
#include "media/unique_fd.h"
#include "media/video_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace media::exporting {

namespace {

// The first bytes of a file, read through a custom I/O context: what a demuxer sees of a
// recording whose tail is not whole.
struct Prefix {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    // Ranges of the file (begin, end) read as zeros without reading them, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros;
};

// Of `wanted` bytes at `at`: how many read as zeros from there (0 when `at` is outside every
// range of zeros), or through `wanted` the bytes before the next range.
std::size_t zerosAt(const Prefix& prefix, std::uint64_t at, std::size_t& wanted)
{
    // The first range that ends after `at`.
    const auto range = std::upper_bound(prefix.zeros.begin(), prefix.zeros.end(), at,
                                        [](std::uint64_t offset, const auto& zeros) { return offset < zeros.second; });
    if (range == prefix.zeros.end())
        return 0;
    if (at >= range->first)
        return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, range->second - at));
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, range->first - at));
    return 0;
}

int readPrefix(void* opaque, std::uint8_t* data, int size)
{
    auto* prefix = static_cast<Prefix*>(opaque);
    const std::uint64_t left = prefix->size - std::min(prefix->position, prefix->size);
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size)));
    if (wanted == 0)
        return AVERROR_EOF;
    if (const std::size_t zeros = zerosAt(*prefix, prefix->position, wanted); zeros > 0) {
        std::memset(data, 0, zeros);
        prefix->position += zeros;
        return static_cast<int>(zeros);
    }
    ssize_t got;
    do
        got = ::pread(prefix->fd.get(), data, wanted, static_cast<off_t>(prefix->position));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return AVERROR(errno);
    if (got == 0)
        return AVERROR_EOF;
    prefix->position += static_cast<std::uint64_t>(got);
    return static_cast<int>(got);
}

std::int64_t seekPrefix(void* opaque, std::int64_t offset, int whence)
{
    auto* prefix = static_cast<Prefix*>(opaque);
    const auto size = static_cast<std::int64_t>(prefix->size);
    std::int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<std::int64_t>(prefix->position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    prefix->position = static_cast<std::uint64_t>(target);
    return target;
}

void deletePrefix(void* opaque) { delete static_cast<Prefix*>(opaque); }

constexpr int kPrefixBufferSize = 64 * 1024;
// Read for the places of the samples, an MP4 file's reads are mostly its boxes' headers (a
// fragment's is a few hundred bytes), and a larger buffer reads that much of the samples after
// each one too: the export of a 10-minute talk read 156 MB instead of 167.
constexpr int kPlacesBufferSize = 8 * 1024;
constexpr std::size_t kWaveHeaderSize = 44;

// The first bytes of the file at `url`, as many as there are up to `count`.
std::vector<std::uint8_t> fileHead(const std::filesystem::path& url, std::size_t count)
{
    std::vector<std::uint8_t> head(count);
    const UniqueFd file(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
    head.resize(file.isValid() ? readFullyAt(file.get(), head.data(), count, 0) : 0);
    return head;
}

// The WAV writer leaves its 44-byte header area zero until it finishes the file.
bool unfinishedWave(const std::vector<std::uint8_t>& head)
{
    return head.size() == kWaveHeaderSize && std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the file begins with an ftyp box: an MP4 file, which the MP4 demuxer reads.
bool startsWithFileType(const std::vector<std::uint8_t>& head)
{
    return head.size() >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0;
}

// A custom I/O context over the first `readable` bytes of the file at `url` (all of them:
// kWholeFile). Throws FFmpeg's form of the open error, or ENOMEM, naming the file.
ffmpeg::IoContext prefixInput(const std::filesystem::path& url, std::uint64_t readable, int bufferSize)
{
    UniqueFd file(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        throw PlatformError::ffmpeg(AVERROR(errno), url.string());
    auto prefix = std::make_unique<Prefix>(Prefix{std::move(file), readable, 0, {}});
    if (struct stat info; readable == kWholeFile && ::fstat(prefix->fd.get(), &info) == 0)
        prefix->size = static_cast<std::uint64_t>(info.st_size);
    ffmpeg::IoContext io =
        ffmpeg::readingIoContext(bufferSize, prefix.get(), readPrefix, seekPrefix, deletePrefix, url.string());
    (void)prefix.release(); // the I/O context's now
    return io;
}

} // namespace

FormatInput openInput(const std::filesystem::path& url, std::uint64_t readable, bool placesOnly)
{
    const std::string subject = url.string();
    const std::vector<std::uint8_t> head = fileHead(url, kWaveHeaderSize);
    placesOnly = placesOnly && startsWithFileType(head);
    AVFormatContext* context = nullptr;
    ffmpeg::IoContext io; // stays with us until the demuxer has opened
    if (readable != kWholeFile || placesOnly) {
        io = prefixInput(url, readable, placesOnly ? kPlacesBufferSize : kPrefixBufferSize);
        context = avformat_alloc_context();
        if (!context)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        context->pb = io.get();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The packets' flags as the container has them, whatever their bytes.
        if (placesOnly)
            context->flags |= AVFMT_FLAG_NOPARSE;
    }
    const AVInputFormat* format = nullptr;
    ffmpeg::Dictionary options;
    if (unfinishedWave(head)) {
        format = av_find_input_format("s16le");
        av_dict_set_int(options.address(), "sample_rate", AudioTrackEncoder::kSampleRate, 0);
        av_dict_set(options.address(), "ch_layout", "stereo", 0);
        av_dict_set_int(options.address(), "skip_initial_bytes", kWaveHeaderSize, 0);
    }
    // The "file:" prefix keeps a colon in the path from being read as a protocol name. A
    // failed open frees the context but not a custom I/O context.
    const std::string name = "file:" + subject;
    const int error = avformat_open_input(&context, name.c_str(), format, options.address());
    if (error < 0)
        throw PlatformError::ffmpeg(error, subject);
    // The context's now, freed as the I/O context would have been.
    FormatInput input(context, {io.get_deleter()});
    (void)io.release();
    return input;
}

void skipMediaData(AVFormatContext& input)
{
    if (!(input.flags & AVFMT_FLAG_CUSTOM_IO) || !input.pb || input.pb->read_packet != readPrefix)
        return;
    auto& prefix = *static_cast<Prefix*>(input.pb->opaque);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros;
    try {
        for (const TopLevelBox& box : topLevelBoxes(prefix.fd.get(), prefix.size, {}))
            if (box.type == "mdat")
                zeros.emplace_back(box.offset + box.header, box.offset + box.size);
    } catch (const PlatformError&) {
        return; // not whole boxes: read as it is
    }
    prefix.zeros = std::move(zeros);
}

int firstStream(const AVFormatContext& input, int type)
{
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        if (stream->codecpar->codec_type == type && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
    }
    return -1;
}

Packet allocatePacket()
{
    Packet packet(av_packet_alloc());
    if (!packet)
        throw PlatformError::ffmpeg(AVERROR(ENOMEM));
    return packet;
}

std::int64_t unitsBefore(MediaTime time, std::int64_t rate)
{
    if (time.timescale <= 0)
        return 0;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<__int128>(time.value) * rate / time.timescale));
}

std::int64_t unitsAt(MediaTime time, std::int64_t rate)
{
    const __int128 scaled = static_cast<__int128>(time.value) * rate;
    const __int128 half = time.timescale / 2;
    return static_cast<std::int64_t>(scaled >= 0 ? (scaled + half) / time.timescale
                                                 : -((-scaled + half) / time.timescale));
}

namespace {

bool later(MediaTime a, MediaTime b)
{
    return static_cast<__int128>(a.value) * b.timescale > static_cast<__int128>(b.value) * a.timescale;
}

MediaTime reduced(MediaTime time)
{
    const std::int64_t divisor = std::gcd(time.value, time.timescale);
    return divisor > 1 ? MediaTime{time.value / divisor, time.timescale / divisor} : time;
}

// What a file holds, read from its header alone (no packet is decoded).
struct MediaSummary {
    int videoTracks = 0;
    int audioTracks = 0;
    MediaTime duration;
};

MediaSummary summarize(const AVFormatContext& input)
{
    MediaSummary summary;
    bool timed = false;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        const int type = stream->codecpar->codec_type;
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;
        if (type == AVMEDIA_TYPE_VIDEO)
            ++summary.videoTracks;
        else if (type == AVMEDIA_TYPE_AUDIO)
            ++summary.audioTracks;
        else
            continue;
        if (stream->duration == AV_NOPTS_VALUE || stream->time_base.num <= 0 || stream->time_base.den <= 0)
            continue;
        // A track that starts late (an empty edit) ends at its start plus its length.
        const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        MediaTime end{(start + stream->duration) * stream->time_base.num, stream->time_base.den};
        if (!timed || later(end, summary.duration))
            summary.duration = end;
        timed = true;
    }
    if (!timed && input.duration != AV_NOPTS_VALUE)
        summary.duration = {input.duration, AV_TIME_BASE};
    summary.duration = reduced(summary.duration);
    return summary;
}

// Fixed once opened; read on any thread.
class FileAsset final : public Asset {
public:
    FileAsset(std::filesystem::path url, MediaSummary summary, std::uint64_t readable = kWholeFile)
        : url_(std::move(url)), summary_(summary), readable_(readable)
    {
    }

    const std::filesystem::path& url() const override { return url_; }
    int videoTrackCount() const override { return summary_.videoTracks; }
    int audioTrackCount() const override { return summary_.audioTracks; }
    MediaTime duration() const override { return summary_.duration; }
    std::uint64_t readable() const { return readable_; }

private:
    std::filesystem::path url_;
    MediaSummary summary_;
    std::uint64_t readable_;
};

std::uint64_t readableBytes(const Asset& asset)
{
    const auto* file = dynamic_cast<const FileAsset*>(&asset);
    return file ? file->readable() : kWholeFile;
}

// The file behind `asset` must still hold a track of `type` when the range is taken.
void checkRange(const Asset& asset, int type, MediaTime duration)
{
    const std::string subject = asset.url().string();
    if (duration.timescale <= 0 || duration.value <= 0)
        throw PlatformError::ffmpeg(AVERROR(EINVAL), subject);
    const MediaSummary summary = summarize(*openInput(asset.url(), readableBytes(asset)));
    const int tracks = type == AVMEDIA_TYPE_VIDEO ? summary.videoTracks : summary.audioTracks;
    if (tracks == 0)
        throw PlatformError::ffmpeg(AVERROR_STREAM_NOT_FOUND, subject);
}

} // namespace

void LayoutComposition::insertVideo(const Asset& asset, MediaTime duration)
{
    owner_.assertOnOwnerThread("LayoutComposition");
    // The movie has one video track.
    if (layout_.video)
        throw PlatformError::ffmpeg(AVERROR(EINVAL), asset.url().string());
    checkRange(asset, AVMEDIA_TYPE_VIDEO, duration);
    layout_.video = TrackRange{asset.url(), reduced(duration), {}, readableBytes(asset)};
}

void LayoutComposition::insertAudio(const Asset& asset, MediaTime duration, const TrackLabel& label)
{
    owner_.assertOnOwnerThread("LayoutComposition");
    checkRange(asset, AVMEDIA_TYPE_AUDIO, duration);
    layout_.audio.push_back(TrackRange{asset.url(), reduced(duration), label, readableBytes(asset)});
}

} // namespace media::exporting

namespace media {

std::unique_ptr<Asset> openAsset(const std::filesystem::path& url)
{
    routeLibraryLogs();
    exporting::MediaSummary summary;
    try {
        summary = exporting::summarize(*exporting::openInput(url));
    } catch (const PlatformError&) {
        // An unreadable file is an asset without tracks; the caller decides what that means.
    }
    return std::make_unique<exporting::FileAsset>(url, summary);
}

std::unique_ptr<Composition> makeComposition()
{
    routeLibraryLogs();
    return std::make_unique<exporting::LayoutComposition>();
}

std::optional<RecoveredVideo> openRecoveredVideo(const std::filesystem::path& url)
{
    routeLibraryLogs();
    const auto found = recoverableVideo(url);
    if (!found)
        return std::nullopt;
    try {
        const exporting::FormatInput input = exporting::openInput(url, found->wholeBytes);
        exporting::MediaSummary summary = exporting::summarize(*input);
        const int stream = exporting::firstStream(*input, AVMEDIA_TYPE_VIDEO);
        if (stream < 0)
            return std::nullopt;
        RecoveredVideo recovered;
        if (const AVDictionaryEntry* language = av_dict_get(input->streams[stream]->metadata, "language", nullptr, 0))
            recovered.language = language->value;
        if (found->finished) {
            recovered.frames = static_cast<std::uint64_t>(std::max<std::int64_t>(input->streams[stream]->nb_frames, 0));
            recovered.end = summary.duration;
        } else {
            // The fragments' own tables tell where the frames end; the demuxer does not.
            recovered.frames = found->frames;
            recovered.end = exporting::reduced(found->end);
            summary.duration = recovered.end;
        }
        if (recovered.frames == 0 || recovered.end.value <= 0 || recovered.end.timescale <= 0)
            return std::nullopt;
        recovered.asset = std::make_unique<exporting::FileAsset>(url, summary, found->wholeBytes);
        return recovered;
    } catch (const PlatformError&) {
        return std::nullopt;
    }
}

} // namespace media
