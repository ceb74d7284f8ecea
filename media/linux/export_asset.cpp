// Assets and the composition of the final movie.

#include "media/linux/export_internal.h"

#include "media/diagnostics.h"

#include <cerrno>
#include <mutex>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace media::exporting {

void FormatInputClose::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void CodecContextFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

FormatInput openInput(const std::filesystem::path& url)
{
    AVFormatContext* context = nullptr;
    // The "file:" prefix keeps a colon in the path from being read as a protocol name.
    const std::string name = "file:" + url.string();
    if (int error = avformat_open_input(&context, name.c_str(), nullptr, nullptr); error < 0)
        throw PlatformError::ffmpeg(error, url.string());
    return FormatInput(context);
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
    FileAsset(std::filesystem::path url, MediaSummary summary) : url_(std::move(url)), summary_(summary) {}

    const std::filesystem::path& url() const override { return url_; }
    int videoTrackCount() const override { return summary_.videoTracks; }
    int audioTrackCount() const override { return summary_.audioTracks; }
    MediaTime duration() const override { return summary_.duration; }

private:
    std::filesystem::path url_;
    MediaSummary summary_;
};

// The file behind `asset` must still hold a track of `type` when the range is taken.
void checkRange(const Asset& asset, int type, MediaTime duration)
{
    const std::string subject = asset.url().string();
    if (duration.timescale <= 0 || duration.value <= 0)
        throw PlatformError::ffmpeg(AVERROR(EINVAL), subject);
    const MediaSummary summary = summarize(*openInput(asset.url()));
    const int tracks = type == AVMEDIA_TYPE_VIDEO ? summary.videoTracks : summary.audioTracks;
    if (tracks == 0)
        throw PlatformError::ffmpeg(AVERROR_STREAM_NOT_FOUND, subject);
}

} // namespace

void LayoutComposition::insertVideo(const Asset& asset, MediaTime duration)
{
    // The movie has one video track.
    if (layout_.video)
        throw PlatformError::ffmpeg(AVERROR(EINVAL), asset.url().string());
    checkRange(asset, AVMEDIA_TYPE_VIDEO, duration);
    layout_.video = TrackRange{asset.url(), reduced(duration), {}};
}

void LayoutComposition::insertAudio(const Asset& asset, MediaTime duration, const TrackLabel& label)
{
    checkRange(asset, AVMEDIA_TYPE_AUDIO, duration);
    layout_.audio.push_back(TrackRange{asset.url(), reduced(duration), label});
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

} // namespace media
