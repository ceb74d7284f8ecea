// The export session: the intermediate video's H.264 packets copied, the WAV files encoded
// as AAC, muxed into MP4 on the session's own thread.

#include "media/linux/export_internal.h"
#include "media/linux/export_precode.h"

#include "media/diagnostics.h"
#include "media/posix_io.h"
#include "media/threads.h"
#include "media/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace media::exporting {
namespace {

// About 1.4 s of AAC per track between an encoder thread and the muxer.
constexpr std::size_t kAudioQueueCapacity = 64;
constexpr int kMixGroup = 1;

// The seconds since `from`, for the diagnostic log.
std::string secondsSince(std::chrono::steady_clock::time_point from)
{
    return std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count()) + " s";
}

// The video track's time scale: every source timestamp and the end are whole units in it.
std::int64_t videoTimescale(AVRational source, MediaTime end)
{
    const std::int64_t sourceScale = source.den / std::gcd(source.num, source.den);
    for (std::int64_t scale : {std::lcm(sourceScale, end.timescale), std::lcm<std::int64_t>(1'000'000, end.timescale)})
        if (scale <= INT32_MAX)
            return scale;
    return 1'000'000;
}

// Packets of the first video track, in decode order, up to the first one shown at or after
// the end. Cutting in decode order keeps every frame that is kept decodable (a B-frame shown
// before the end may rest on a later reference). Used on the export thread.
class VideoFeed {
public:
    // Of an MP4 file the packets' places are kept (samples()).
    explicit VideoFeed(const TrackRange& range)
        : url_(range.url.string()), format_(openInput(range.url, range.readable, true)), end_(range.duration)
    {
        // Some containers (NUT, raw streams) give decode times only once the stream was probed.
        if (int error = avformat_find_stream_info(format_.get(), nullptr); error < 0)
            throw PlatformError::ffmpeg(error, url_);
        stream_ = firstStream(*format_, AVMEDIA_TYPE_VIDEO);
        if (stream_ < 0)
            throw PlatformError::ffmpeg(AVERROR_STREAM_NOT_FOUND, url_);
        // The MP4 demuxer gives each sample's place in the file: the bytes can be copied from there.
        if (!(format_->flags & AVFMT_FLAG_NOPARSE) || !std::string_view(format_->iformat->name).starts_with("mov,mp4"))
            samples_.reset();
    }

    // Of an MP4 file, the packets from here on hold zeros instead of the file's bytes (the
    // muxer does not look at them), which are copied from their places afterwards; the
    // samples are not read from the disk.
    void leaveBytesUnread()
    {
        owner_.assertOnOwnerThread("VideoFeed");
        if (!samples_)
            return;
        skipMediaData(*format_);
        // Meanwhile the kernel reads the file into its cache, for the copy; advice only.
        if (const UniqueFd file(::open(url_.c_str(), O_RDONLY | O_CLOEXEC)); file.isValid())
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_WILLNEED);
    }

    const AVStream& stream() const { return *format_->streams[stream_]; }
    const std::string& url() const { return url_; }
    // Where the bytes of every packet handed out are in the file, when the demuxer told.
    const std::optional<std::vector<SourceSample>>& samples() const { return samples_; }

    void start(AVRational timeBase)
    {
        owner_.assertOnOwnerThread("VideoFeed");
        timeBase_ = timeBase;
        endUnits_ = unitsAt(end_, timeBase.den / timeBase.num);
    }

    // The next packet in the output time base; null after the last. The last one lasts
    // until the end, so the last frame shown stays on screen until then.
    Packet next()
    {
        owner_.assertOnOwnerThread("VideoFeed");
        if (!pending_ && !finished_)
            pending_ = readBeforeEnd();
        if (!pending_)
            return nullptr;
        Packet following = readBeforeEnd();
        Packet packet = std::move(pending_);
        pending_ = std::move(following);
        if (!pending_)
            packet->duration = endUnits_ - packet->dts;
        return packet;
    }

private:
    Packet readBeforeEnd()
    {
        while (!finished_) {
            Packet packet = allocatePacket();
            const int result = av_read_frame(format_.get(), packet.get());
            if (result == AVERROR_EOF)
                break;
            if (result < 0)
                throw PlatformError::ffmpeg(result, url_);
            if (packet->stream_index != stream_)
                continue;
            if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE)
                throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, url_);
            av_packet_rescale_ts(packet.get(), stream().time_base, timeBase_);
            const std::int64_t position = packet->pos;
            packet->pos = -1;
            if (packet->pts >= endUnits_)
                break;
            if (samples_ && (position < 0 || packet->side_data_elems != 0))
                samples_.reset();
            if (samples_)
                samples_->push_back({std::uint64_t(position), std::uint32_t(packet->size)});
            return packet;
        }
        finished_ = true;
        return nullptr;
    }

    OwnerThread owner_; // the export thread
    std::string url_;
    FormatInput format_;
    int stream_ = -1;
    MediaTime end_;
    AVRational timeBase_{1, 1};
    std::int64_t endUnits_ = 0;
    Packet pending_;
    bool finished_ = false;
    std::optional<std::vector<SourceSample>> samples_ = std::vector<SourceSample>();
};

// The audio tracks' encoders, each on its own thread; they run side by side with the video
// copy. Built and run by the export thread; its queues are shared with cancelExport, and
// stopping cancels them, then joins.
struct AudioPipeline {
    std::vector<std::unique_ptr<AudioTrackEncoder>> encoders;
    std::vector<std::unique_ptr<PacketSpool>> spools; // one per encoder: its packets so far, or null
    std::vector<TrackLabel> labels;                   // one per encoder
    std::vector<std::shared_ptr<PacketQueue>> queues; // one per encoder, shared with cancelExport
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<PacketSpool::Replay>> replays; // one per encoder while its spool lasts
    bool keeping = false;                // every packet muxed goes into its track's spool
    std::vector<std::uint64_t> spooled;  // one per encoder: packets in its spool before the mux
    std::vector<std::uint64_t> taken;    // one per encoder: packets the muxer took

    // The track of `ranges`: encoded ahead by `precoded` as far as it got, or from the start.
    void add(const std::vector<TrackRange>& ranges, const TrackLabel& label, AudioPrecoding* precoded)
    {
        std::unique_ptr<PrecodedTrack> track;
        if (precoded) {
            std::vector<std::filesystem::path> files;
            for (const TrackRange& range : ranges)
                files.push_back(range.url);
            track = precoded->take(files);
        }
        bool usable = track != nullptr;
        for (std::size_t i = 0; usable && i < ranges.size(); ++i) {
            const TrackRange& range = ranges[i];
            const std::int64_t length = unitsBefore(range.duration, AudioTrackEncoder::kSampleRate);
            SampleSource& source = *track->encoder->sources()[i];
            usable = source.taken() <= length;
            source.setLength(length);
        }
        if (usable) {
            encoders.push_back(std::move(track->encoder));
            spools.push_back(std::move(track->spool));
        } else {
            encoders.push_back(std::make_unique<AudioTrackEncoder>(ranges));
            spools.push_back(nullptr);
        }
        labels.push_back(label);
    }

    // Gives every track a spool in `folder` that will hold all its packets once they have been
    // muxed (keep): those encoded ahead, then those encoded now. False when a spool cannot be
    // made there.
    bool keepPackets(const std::filesystem::path& folder)
    {
        try {
            for (auto& spool : spools)
                if (!spool)
                    spool = std::make_unique<PacketSpool>(folder);
        } catch (const PlatformError&) {
            return false;
        }
        spooled.clear();
        for (const auto& spool : spools)
            spooled.push_back(spool->count());
        taken.assign(spools.size(), 0);
        keeping = true;
        return true;
    }

    // Called by the muxer with each packet of track `i` as it takes it, before it changes it.
    void keep(std::size_t i, const AVPacket& packet)
    {
        if (keeping && taken[i]++ >= spooled[i])
            spools[i]->append(packet);
    }

    // Fresh queues, one per track; the last ones are done with.
    std::vector<std::shared_ptr<PacketQueue>> newQueues()
    {
        join();
        threads.clear();
        queues.clear();
        for (std::size_t i = 0; i < encoders.size(); ++i)
            queues.push_back(std::make_shared<PacketQueue>(kAudioQueueCapacity));
        return queues;
    }

    // Each track's packets: those spooled, read by the muxer's thread as it takes them, then
    // (`encode`) those its encoder makes of the rest of its files, on a thread of its own, into
    // its queue. The muxer takes tens of thousands of spooled packets an hour; handed over
    // between threads one at a time they cost more than the muxing.
    void start(const std::atomic<bool>& cancelled, bool encode)
    {
        replays.clear();
        for (std::size_t i = 0; i < encoders.size(); ++i) {
            replays.push_back(spools[i] ? spools[i]->replay() : nullptr);
            threads.emplace_back([this, i, &cancelled, encode] {
                if (encode)
                    encoders[i]->run(*queues[i], cancelled);
                else
                    queues[i]->finish();
            });
        }
    }

    // Track `i`'s next packet for the muxer, or null after its last.
    Packet next(std::size_t i)
    {
        if (replays[i]) {
            if (Packet packet = replays[i]->next())
                return packet;
            replays[i].reset();
        }
        return queues[i]->pop();
    }

    void join()
    {
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
    }

    ~AudioPipeline()
    {
        for (auto& queue : queues)
            queue->cancel();
        join();
    }
};

// Writes the header of the movie into `io` with a video track like `source` and one audio
// track per encoder. Errors name `subject`, the movie's own path.
ffmpeg::Output createMovie(AVIOContext* io, const std::string& subject, const AVStream& source,
                           std::int64_t timescale, const AudioPipeline& audio)
{
    ffmpeg::Output movie;
    {
        AVFormatContext* context = nullptr;
        if (int error = avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr); error < 0)
            throw PlatformError::ffmpeg(error, subject);
        movie.reset(context);
    }
    AVStream* video = avformat_new_stream(movie.get(), nullptr);
    if (!video)
        throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
    if (int error = avcodec_parameters_copy(video->codecpar, source.codecpar); error < 0)
        throw PlatformError::ffmpeg(error, subject);
    video->codecpar->codec_tag = 0;
    video->time_base = {1, static_cast<int>(timescale)};
    video->disposition = AV_DISPOSITION_DEFAULT;
    for (std::size_t i = 0; i < audio.encoders.size(); ++i) {
        AVStream* stream = avformat_new_stream(movie.get(), nullptr);
        if (!stream)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        if (int error = avcodec_parameters_from_context(stream->codecpar, &audio.encoders[i]->codec()); error < 0)
            throw PlatformError::ffmpeg(error, subject);
        stream->time_base = audio.encoders[i]->codec().time_base;
        // Players take the default track; the separate ones stay for editing.
        stream->disposition = i == 0 ? AV_DISPOSITION_DEFAULT : 0;
        // The muxer writes the name as the handler's and the track's, which players list.
        const TrackLabel& label = audio.labels[i];
        av_dict_set(&stream->metadata, "handler_name", label.name.c_str(), 0);
        av_dict_set(&stream->metadata, "title", label.name.c_str(), 0);
        av_dict_set(&stream->metadata, "language", label.language.c_str(), 0);
    }

    movie->pb = io;

    ffmpeg::Dictionary options;
    av_dict_set_int(options.address(), "video_track_timescale", timescale, 0);
    const int result = avformat_write_header(movie.get(), options.address());
    if (result < 0)
        throw PlatformError::ffmpeg(result, subject);
    if (video->time_base.num != 1 || video->time_base.den != timescale)
        throw PlatformError::ffmpeg(AVERROR_BUG, subject);
    return movie;
}

// Where each track's packets began, in its stream's time base.
struct FirstPackets {
    std::vector<std::int64_t> pts;
    std::vector<std::int64_t> dts;
    std::vector<AVRational> timeBases; // each stream's, as the muxer set it
};

// Each track's edit: media time zero is its first decode time; presentation keeps the
// source's timestamps, so a first frame after zero follows an empty edit. The video ends at
// `end`, each audio track with its last sample.
std::vector<TrackEdit> trackEdits(MediaTime end, std::int64_t timescale, const AudioPipeline& audio,
                                  const FirstPackets& first)
{
    std::vector<TrackEdit> edits;
    const std::int64_t videoStart = std::max<std::int64_t>(first.pts[0], 0);
    edits.push_back({{videoStart, timescale}, add(end, {-videoStart, timescale}), videoStart - first.dts[0],
                     unitsAt(end, timescale) - first.pts[0], true, 0});
    for (std::size_t i = 0; i < audio.encoders.size(); ++i) {
        const std::int64_t samples = audio.encoders[i]->sampleCount();
        const std::int64_t mediaEnd = av_rescale_q(samples, audio.encoders[i]->codec().time_base, first.timeBases[i + 1]);
        edits.push_back({{0, 1}, {samples, AudioTrackEncoder::kSampleRate}, -first.dts[i + 1],
                         mediaEnd - first.pts[i + 1], i == 0, kMixGroup});
    }
    return edits;
}

// Writes every packet of the video and the audio queues into `movie`, in decode-time order
// across the tracks so that the muxer holds few back. False once `cancelled`.
bool muxTracks(AVFormatContext& movie, const std::string& subject, VideoFeed& video, AudioPipeline& audio,
               const std::atomic<bool>& cancelled, std::atomic<std::uint64_t>& progress, FirstPackets& first)
{
    const std::size_t streams = movie.nb_streams;
    auto nextPacket = [&](std::size_t index) -> Packet {
        if (index == 0)
            return video.next();
        Packet packet = audio.next(index - 1);
        if (packet) {
            audio.keep(index - 1, *packet);
            av_packet_rescale_ts(packet.get(), audio.encoders[index - 1]->codec().time_base,
                                 movie.streams[index]->time_base);
        }
        return packet;
    };
    std::vector<Packet> heads(streams);
    first.pts.assign(streams, 0);
    first.dts.assign(streams, 0);
    for (std::size_t i = 0; i < streams; ++i) {
        heads[i] = nextPacket(i);
        if (heads[i]) {
            first.pts[i] = heads[i]->pts;
            first.dts[i] = heads[i]->dts;
        }
    }
    if (!heads[0])
        throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, video.url());

    for (;;) {
        if (cancelled)
            return false;
        std::size_t earliest = streams;
        for (std::size_t i = 0; i < streams; ++i) {
            if (heads[i] && (earliest == streams ||
                             av_compare_ts(heads[i]->dts, movie.streams[i]->time_base, heads[earliest]->dts,
                                           movie.streams[earliest]->time_base) < 0))
                earliest = i;
        }
        if (earliest == streams)
            return true;
        Packet packet = std::move(heads[earliest]);
        packet->stream_index = static_cast<int>(earliest);
        if (int error = av_interleaved_write_frame(&movie, packet.get()); error < 0)
            throw PlatformError::ffmpeg(error, subject);
        progress.fetch_add(1, std::memory_order_relaxed);
        heads[earliest] = nextPacket(earliest);
    }
}

// Set up and started on the control thread; the export runs on `worker_`, and a cancel may
// come from there too (the completion's).
class FileExportSession final : public ExportSession {
public:
    FileExportSession(MovieLayout layout, AudioPrecoding* precoded) : layout_(std::move(layout)), precoded_(precoded) {}

    ~FileExportSession() override
    {
        stop();
        joinOrDetach(worker_);
    }

    void setOutput(const std::filesystem::path& url) override
    {
        MutexLock lock(mutex_);
        if (status_ == ExportStatus::unknown)
            output_ = url;
    }

    void exportAsynchronously(std::function<void()> completion) override
    {
        {
            MutexLock lock(mutex_);
            if (status_ != ExportStatus::unknown)
                return;
            status_ = ExportStatus::waiting;
        }
        try {
            worker_ = std::thread([this, completion] {
                run();
                if (completion)
                    completion();
            });
        } catch (const std::system_error& error) {
            {
                MutexLock lock(mutex_);
                status_ = ExportStatus::failed;
                error_ = PlatformError::posix(error.code().value()).description();
            }
            if (completion)
                completion();
        }
    }

    ExportStatus status() const override
    {
        MutexLock lock(mutex_);
        return status_;
    }

    std::uint64_t progress() const override { return progress_; }

    std::optional<std::string> error() const override
    {
        MutexLock lock(mutex_);
        return error_;
    }

    // Stops the export and removes its partial movie; returns once it has stopped (at once
    // when called from the completion).
    void cancelExport() override
    {
        stop();
        // Called from the completion (on the worker itself) the thread stays attached, and the
        // destructor's joinOrDetach ends it wherever that runs.
        joinUnlessSelf(worker_);
        MutexLock lock(mutex_);
        if (status_ == ExportStatus::unknown)
            status_ = ExportStatus::cancelled;
    }

private:
    void stop()
    {
        cancelled_ = true;
        // The export may be waiting for an audio packet.
        MutexLock lock(mutex_);
        for (const auto& queue : queues_)
            queue->cancel();
    }

    void run();
    bool write(const std::filesystem::path& output, int descriptor);
    bool copyMediaData(const MovieOutput& outline, const VideoFeed& video, const AudioPipeline& audio, int descriptor,
                       std::uint64_t ftypSize, std::uint64_t shift, const std::string& subject);
    bool muxOnce(MovieOutput& output, const std::string& subject, VideoFeed& video, std::int64_t timescale,
                 AudioPipeline& audio, bool encode, FirstPackets& first);

    const MovieLayout layout_;
    AudioPrecoding* const precoded_; // outlives the session
    std::thread worker_;
    std::atomic<bool> cancelled_ = false;
    std::atomic<std::uint64_t> progress_ = 0; // written by the export thread only
    mutable Mutex mutex_;
    std::filesystem::path output_ GUARDED_BY(mutex_);
    ExportStatus status_ GUARDED_BY(mutex_) = ExportStatus::unknown;
    std::optional<std::string> error_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<PacketQueue>> queues_ GUARDED_BY(mutex_);
};

void FileExportSession::run()
{
    std::filesystem::path output;
    {
        MutexLock lock(mutex_);
        status_ = ExportStatus::exporting;
        output = output_;
    }
    std::optional<PlatformError> failure;
    bool finished = false;
    // The movie is written under a name of its own beside the output and renamed into place,
    // never over anything, once it is complete and on the disk: a movie at the output is whole.
    CreatedFile partial;
    try {
        if (output.empty())
            throw PlatformError::posix(EINVAL);
        if (struct stat info; ::lstat(output.c_str(), &info) == 0)
            throw PlatformError::posix(EEXIST, output.string());
        partial = createBeside(output, 0666);
        finished = write(output, partial.descriptor.get());
        if (finished) {
            const auto syncing = std::chrono::steady_clock::now();
            if (::fdatasync(partial.descriptor.get()) != 0)
                throw PlatformError::posix(errno, output.string());
            diagnose("export: forcing the movie to the disk took " + secondsSince(syncing));
            publishNoReplace(partial, output);
        }
    } catch (const PlatformError& error) {
        finished = false;
        failure = error;
    } catch (const std::bad_alloc&) {
        finished = false;
        failure = PlatformError::ffmpeg(AVERROR(ENOMEM), output.string());
    } catch (const std::system_error& error) { // an encoder thread that could not start
        finished = false;
        failure = PlatformError::posix(error.code().value(), output.string());
    }
    if (finished)
        partial.descriptor.close();
    else
        discard(partial);
    MutexLock lock(mutex_);
    queues_.clear();
    if (finished) {
        status_ = ExportStatus::completed;
    } else if (failure && !cancelled_) {
        status_ = ExportStatus::failed;
        error_ = failure->description();
    } else {
        status_ = ExportStatus::cancelled;
    }
}

// One pass of the muxer into `output`: the header, every packet of `video` (already opened)
// and of the audio tracks (`encode`: encoding what is not spooled), then the index, which
// `output` keeps aside when it is an outline or shifted. False when cancelled.
bool FileExportSession::muxOnce(MovieOutput& output, const std::string& subject, VideoFeed& video,
                                std::int64_t timescale, AudioPipeline& audio, bool encode, FirstPackets& first)
{
    ffmpeg::Output movie = createMovie(output.io(), subject, video.stream(), timescale, audio);
    {
        MutexLock lock(mutex_);
        queues_ = audio.newQueues();
        if (cancelled_)
            for (const auto& queue : queues_)
                queue->cancel();
    }
    first.timeBases.clear();
    for (unsigned i = 0; i < movie->nb_streams; ++i)
        first.timeBases.push_back(movie->streams[i]->time_base);
    video.start(movie->streams[0]->time_base);
    audio.start(cancelled_, encode);
    if (!muxTracks(*movie, subject, video, audio, cancelled_, progress_, first))
        return false;
    // What the muxer still holds back for interleaving, then the index.
    if (int error = av_interleaved_write_frame(movie.get(), nullptr); error < 0)
        throw PlatformError::ffmpeg(error, subject);
    output.indexFollows();
    if (int error = av_write_trailer(movie.get()); error < 0)
        throw PlatformError::ffmpeg(error, subject);
    avio_flush(output.io());
    if (output.io()->error < 0)
        throw PlatformError::ffmpeg(output.io()->error, subject);
    audio.join();
    return true;
}

// Writes the movie for `output` into the file open as `descriptor` (created beside it, not
// named yet); false when cancelled. Errors name `output`.
//
// The muxer writes its index last, and the movie has it first. The muxer first only outlines
// the movie (nothing is written; the video's bytes are not read, the audio packets are kept
// in spools), which gives the index and so its size; then each sample is copied to where that
// index puts it, that far from the start, and the rebuilt index goes in front of it: the video
// is read and written once. A source whose samples' places are not known (not MP4) is muxed a
// second time instead. Where the audio cannot be kept, one pass writes the file and its index
// is moved to the front afterwards.
bool FileExportSession::write(const std::filesystem::path& output, int descriptor)
{
    const std::string subject = output.string();
    if (cancelled_)
        return false;
    if (!layout_.video)
        throw PlatformError::ffmpeg(AVERROR_STREAM_NOT_FOUND, subject);

    auto video = std::make_unique<VideoFeed>(*layout_.video);
    const std::int64_t timescale = videoTimescale(video->stream().time_base, layout_.video->duration);
    // With several audio files the first track is their mix, then each file on its own.
    AudioPipeline audio;
    if (layout_.audio.size() > 1)
        audio.add(layout_.audio, layout_.mix, precoded_);
    for (const TrackRange& range : layout_.audio)
        audio.add({range}, range.label, precoded_);

    const auto started = std::chrono::steady_clock::now();
    const bool outlined = audio.keepPackets(output.parent_path());
    if (outlined)
        video->leaveBytesUnread();
    const auto first = outlined ? MovieOutput::outline() : MovieOutput::into(descriptor, 0, 0);
    FirstPackets firstPackets;
    if (!muxOnce(*first, subject, *video, timescale, audio, true, firstPackets))
        return false;

    const std::vector<TrackEdit> edits = trackEdits(layout_.video->duration, timescale, audio, firstPackets);
    if (!outlined) {
        finishMovieFile(descriptor, subject, timescale, edits, cancelled_, progress_);
        return !cancelled_;
    }

    diagnose("export: the outline of the movie took " + secondsSince(started));
    const auto outlinedAt = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> index = frontIndex(first->index(), timescale, edits, subject);
    const std::uint64_t head = fileTypeBoxSize(first->head(), subject);
    if (copyMediaData(*first, *video, audio, descriptor, head, index.size(), subject)) {
        diagnose("export: the media data copied from the video file and the audio spools");
    } else {
        if (cancelled_)
            return false;
        video = std::make_unique<VideoFeed>(*layout_.video);
        const auto movie = MovieOutput::into(descriptor, head, index.size());
        FirstPackets again;
        if (!muxOnce(*movie, subject, *video, timescale, audio, false, again))
            return false;
        // The same packets give the same index.
        if (movie->index() != first->index() || movie->dataEnd() != first->dataEnd())
            throw PlatformError::ffmpeg(AVERROR_BUG, subject);
    }
    if (int error = writeFullyAt(descriptor, index.data(), index.size(), head))
        throw PlatformError::posix(error, subject);
    diagnose("export: writing the movie took " + secondsSince(outlinedAt));
    return !cancelled_;
}

// The media data of the outlined movie written without muxing again: the video's samples
// copied from where the demuxer found them in the file, the audio's from the spools. False
// when the places of the samples are not known (a source other than MP4) or the index does
// not lay them out as expected (the caller muxes again), or when cancelled.
bool FileExportSession::copyMediaData(const MovieOutput& outline, const VideoFeed& video, const AudioPipeline& audio,
                                      int descriptor, std::uint64_t ftypSize, std::uint64_t shift,
                                      const std::string& subject)
{
    if (!video.samples())
        return false;
    const auto places = samplePlaces(outline.index(), subject);
    if (!places)
        return false;
    std::vector<std::unique_ptr<SampleReader>> readers;
    readers.push_back(fileSamples(video.url(), *video.samples()));
    for (const auto& spool : audio.spools)
        readers.push_back(spool->samples());
    return writeMediaData(descriptor, outline, ftypSize, shift, *places, readers, cancelled_, progress_, subject);
}

} // namespace
} // namespace media::exporting

namespace media {

std::unique_ptr<ExportSession> makeExportSession(const Composition& composition, AudioPrecoder* precoded)
{
    routeLibraryLogs();
    const auto* ours = dynamic_cast<const exporting::LayoutComposition*>(&composition);
    if (!ours || !avcodec_find_encoder_by_name("aac"))
        return nullptr;
    return std::make_unique<exporting::FileExportSession>(ours->layout(),
                                                          dynamic_cast<exporting::AudioPrecoding*>(precoded));
}

} // namespace media
