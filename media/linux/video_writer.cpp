#include "media/encoding.h"
#include "media/diagnostics.h"
#include "media/platform_error.h"
#include "media/linux/ffmpeg_owners.h"
#include "media/mutex.h"
#include "media/owner_thread.h"
#include "media/posix_io.h"
#include "media/video_recovery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace media {
namespace {

// Frames waiting in front of the encoder. x264 keeps frames of its own in flight (one per
// frame thread), so a longer queue adds memory, not speed: with the frame being encoded and
// the one being drawn this is at most four pool frames, 50 MB at 3840×2160, and one more
// for the last picture sent, which the writer keeps to repeat.
constexpr std::size_t kQueueCapacity = 2;
constexpr int kMicrosPerSecond = 1'000'000;
constexpr int kIoBufferSize = 256 * 1024;
// While recording, the file is a fragmented MP4 whose fragments reach the file as they are
// cut: at every key frame, and at the first packet written this long after the previous cut.
// With the encoder's delay and the data sync's second, whatever the recorder received more
// than two seconds ago is in the file and on the disk.
constexpr auto kLongestFragment = std::chrono::milliseconds(500);
// A sender that pauses this long has its held pictures written (drainAndRestart).
constexpr auto kIdleBeforeDrain = std::chrono::milliseconds(500);
// The stretch of the recording's time over which the writer weighs the CPU time it costs
// (watchSpeed).
constexpr std::int64_t kSpeedWindow = 2'000'000;
// What the encoder's own failures name.
constexpr const char* kEncoderSubject = "H.264 encoder";
// While the sender's frames repeat the last picture, the file notes how long it has been held
// at most this often, in the recording's time (µs).
constexpr std::int64_t kHoldNoteSpacing = 500'000;
using HoldNote = std::array<std::uint8_t, kHoldNoteSize>;

// Every µs timestamp and the end (last timestamp + 1/fps) are whole ticks of lcm(1e6, fps).
// One MP4 sample lasts at most 2^31 - 1 ticks; no sample of the writer's lasts longer than
// kLongestStill (a picture held longer is encoded again), and a recovery stretches a last
// picture to at most 30 s: at up to 71,582,788 ticks a second every sample fits, which takes
// lcm(1e6, fps) for every frame rate up to 71 (59 fps: 59,000,000). Above that, where the lcm
// is larger, the track counts µs and the end is rounded up to the next µs instead. The movie
// time scale matches the track's so that the edit list is as exact.
std::int64_t trackTimescale(std::int64_t fps)
{
    const std::int64_t exact = std::lcm(std::int64_t{kMicrosPerSecond}, fps);
    return exact <= std::numeric_limits<std::int32_t>::max() / 30 ? exact : kMicrosPerSecond;
}

// One MP4 sample lasts at most 2^31 - 1 ticks, 715 s at 3,000,000 a second. A picture that
// stays on screen longer than this (a slide held without new frames, a pause) is encoded
// again every kLongestStill, so that no sample comes near the limit, in the writer's file or
// in a movie copied from it at a finer time scale (up to 59,000,000 a second for 59 fps:
// 36 s). A repeat of a plain slide is a few hundred bytes of skipped blocks; a detailed
// picture is refined by the rate control, still far below the average bit rate. A gap of
// hours is a few hundred repeats, encoded when the next picture arrives: picturesEncoded()
// shows the progress meanwhile.
constexpr std::int64_t kLongestStill = 10 * std::int64_t{kMicrosPerSecond};

bool validSettings(const VideoSettings& s)
{
    return s.width >= 16 && s.height >= 16 && s.width <= 3840 && s.height <= 3840 && s.width % 2 == 0 &&
           s.height % 2 == 0 && s.width * s.height <= 3840 * 2160 && s.fps >= 1 && s.fps <= 1000 &&
           s.averageBitRate > 0 && s.maxKeyFrameInterval >= 1;
}

// x264's speed/quality trade-off for a pixel rate, and what the preset needs on top of it.
struct X264Speed {
    const char* preset;
    std::string params;    // x264's own options, or empty
    int lookaheadHolds = 1; // pictures its look-ahead holds besides one a thread
};

// The slowest preset that still encodes full motion faster than real time, with room to
// spare, at this many pixels a second on a two-core machine fed through a pipe, measured with
// bench/record_vs_ffmpeg.sh: veryfast up to 1920×1080 at 30 fps, superfast up to 1920×1080 at
// 60 fps, ultrafast beyond (3840×2160 at 30 fps, where superfast encodes full motion below
// real time: x264 alone takes 107 ms of CPU a frame there, against 59 for ultrafast). Ultrafast
// alone drops the 8×8 transform, and with it High profile; the transform comes back at no
// measurable cost.
X264Speed x264Speed(const VideoSettings& s)
{
    const std::int64_t pixelsPerSecond = s.width * s.height * s.fps;
    if (pixelsPerSecond <= std::int64_t{1920} * 1080 * 30) {
        // Veryfast holds 14 pictures for its look-ahead and threads: below 14 fps that is
        // more than a second the file does not have yet, and a crash would lose it. A shorter
        // look-ahead keeps what x264 holds near a second (measured: rc-lookahead N with
        // sync-lookahead 0 holds N + 3 pictures); superfast and ultrafast hold 4.
        if (s.fps < 14) {
            const int lookahead = int(std::max<std::int64_t>(2, s.fps - 3));
            return {"veryfast", "rc-lookahead=" + std::to_string(lookahead) + ":sync-lookahead=0", lookahead};
        }
        // rc-lookahead 10, and sync-lookahead's one.
        return {"veryfast", {}, 11};
    }
    if (pixelsPerSecond <= std::int64_t{1920} * 1080 * 60)
        return {"superfast", {}};
    return {"ultrafast", "8x8dct=1"};
}

// The CPUs this process may run on, as x264 counts them for its threads.
int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// x264's frame threads: its own choice (one and a half a CPU, at most one for every two rows of
// macroblocks), unless that would hold more than a second of pictures out of the file, each
// thread one picture besides the look-ahead's. On two cores that is its choice at every frame
// rate (three threads); with 16 CPUs at 1920×1080 and 30 fps its 24 threads would hold 35
// pictures, at 5 fps more than five seconds. 0 leaves the choice to x264.
int x264Threads(const VideoSettings& s, const X264Speed& speed)
{
    const std::int64_t most = std::max<std::int64_t>(1, s.fps - speed.lookaheadHolds);
    const std::int64_t chosen = std::min<std::int64_t>(std::int64_t(usableCpus()) * 3 / 2,
                                                       std::max<std::int64_t>(1, (s.height + 15) / 16 / 2));
    return chosen > most ? int(most) : 0;
}

// The settings the writer may use, the table's first; where a machine is slower than the
// table assumes, the writer steps down the rest (see watchSpeed). Every step keeps what the
// parameter sets say (CABAC, one reference, weighted P prediction, the 8×8 transform, no
// B-frames), so one track's parameter sets serve every encoder of the recording: x264 on
// 1920×1080 full motion, alone on two cores, 39–42 fps at veryfast, 56 at superfast, 88–97
// with the last step's analysis, 103–112 at ultrafast (whose parameter sets differ: no CABAC,
// no weighted prediction). Ultrafast has no step.
std::vector<X264Speed> x264Ladder(const VideoSettings& s)
{
    std::vector<X264Speed> ladder = {x264Speed(s)};
    const std::string_view preset = ladder.front().preset;
    if (preset == "veryfast")
        ladder.push_back({"superfast", {}});
    if (preset != "ultrafast")
        ladder.push_back({"superfast", "subme=0:partitions=none:aq-mode=0"});
    return ladder;
}

// The CPU time a second of recording may cost the whole process before the encoder steps down
// its ladder: 1/1.2 of every core's time (a sixth left free: 1.2× real time), or the number given in
// PELLORI_ENCODER_CPU_BUDGET (CPU seconds a second; "off" never steps, as the benchmarks that
// compare equal settings want).
std::optional<double> cpuBudget()
{
    if (const char* given = std::getenv("PELLORI_ENCODER_CPU_BUDGET")) {
        if (std::string_view(given) == "off")
            return std::nullopt;
        char* end = nullptr;
        const double budget = std::strtod(given, &end);
        if (end != given && *end == '\0' && budget > 0)
            return budget;
    }
    return std::max(1u, std::thread::hardware_concurrency()) / 1.2;
}

// CPU time of the whole process so far (user and system), in seconds.
double processCpuSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Frames of one size in the encoder's layout whose memory is recycled: a frame's planes go
// back to the pool only when every reference (the caller's, the encoder's) is gone, so a
// frame handed out is never one the encoder still reads. Frames are taken on the control
// thread and released on either thread; AVBufferPool is thread-safe.
class FramePool final : public PixelBufferPool {
public:
    FramePool(int width, int height) : width_(width), height_(height)
    {
        // Rows padded to 64 bytes keep x264's vector loads aligned.
        const int lumaStride = (width + 63) & ~63;
        stride_[0] = lumaStride;
        stride_[1] = stride_[2] = lumaStride / 2;
        offset_[0] = 0;
        offset_[1] = std::size_t(stride_[0]) * height;
        offset_[2] = offset_[1] + std::size_t(stride_[1]) * (height / 2);
        const std::size_t size = offset_[2] + std::size_t(stride_[2]) * (height / 2);
        pool_.reset(av_buffer_pool_init(size, av_buffer_alloc));
    }

    PixelBuffer createPixelBuffer() override
    {
        if (!pool_)
            return {};
        PixelBuffer buffer(av_frame_alloc());
        AVFrame* frame = buffer.frame();
        if (!frame)
            return {};
        frame->buf[0] = av_buffer_pool_get(pool_.get());
        if (!frame->buf[0])
            return {};
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = frame->buf[0]->data + offset_[i];
            frame->linesize[i] = stride_[i];
        }
        frame->width = width_;
        frame->height = height_;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->sample_aspect_ratio = {1, 1};
        return buffer;
    }

private:
    int width_;
    int height_;
    int stride_[3] = {};
    std::size_t offset_[3] = {};
    ffmpeg::BufferPool pool_;
};

// The writer's custom I/O: `opaque` is the UniqueFd of the file.
int writeToFile(void* opaque, std::uint8_t* data, int size)
{
    const int error = writeFully(static_cast<const UniqueFd*>(opaque)->get(), data, std::size_t(size));
    return error != 0 ? AVERROR(error) : size;
}

// AVIO's seek on a descriptor: the new position, the size for AVSEEK_SIZE, or an AVERROR.
std::int64_t seekDescriptor(int fd, std::int64_t offset, int whence)
{
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) < 0 ? AVERROR(errno) : std::int64_t(info.st_size);
    }
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : std::int64_t(position);
}

std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence)
{
    return seekDescriptor(static_cast<const UniqueFd*>(opaque)->get(), offset, whence);
}

// An MP4 muxer context; throws the FFmpeg error naming `subject`.
ffmpeg::Output allocateMuxer(const std::string& subject)
{
    AVFormatContext* format = nullptr;
    if (int error = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr); error < 0)
        throw PlatformError::ffmpeg(error, subject);
    return ffmpeg::Output(format);
}

// A custom I/O context writing to `file`, which must outlive it; throws the FFmpeg error
// naming `subject`.
ffmpeg::IoContext ioContextOver(UniqueFd& file, const std::string& subject)
{
    return ffmpeg::writingIoContext(kIoBufferSize, &file, writeToFile, seekInFile, subject);
}

// A new file written front to back by the muxer, handed to the disk as it grows (the muxer
// seeks back only to patch a box header).
struct GrowingFile {
    explicit GrowingFile(int fd) : fd(fd), behind(fd, 0) {}

    int fd;
    std::uint64_t position = 0;
    WriteBehind behind;
};

int writeGrowing(void* opaque, std::uint8_t* data, int size)
{
    auto& file = *static_cast<GrowingFile*>(opaque);
    if (int error = writeFully(file.fd, data, std::size_t(size)))
        return AVERROR(error);
    file.position += std::uint64_t(size);
    if (int error = file.behind.reached(file.position))
        return AVERROR(error);
    return size;
}

std::int64_t seekGrowing(void* opaque, std::int64_t offset, int whence)
{
    auto& file = *static_cast<GrowingFile*>(opaque);
    const std::int64_t position = seekDescriptor(file.fd, offset, whence);
    if (position >= 0 && whence != AVSEEK_SIZE)
        file.position = std::uint64_t(position);
    return position;
}

// The H.264 writer. Its interface is called from one thread (the recorder's control thread).
// After startWriting the encoder, the muxer and the file belong to the encoder thread until
// it is joined; the control thread only queues frames and reads the status.
class FfmpegVideoWriter final : public VideoWriter {
public:
    explicit FfmpegVideoWriter(std::filesystem::path url) : url_(std::move(url)) {}

    ~FfmpegVideoWriter() override
    {
        if (status() == WriterStatus::writing)
            cancelWriting();
        stopEncoder();
        for (std::thread& completion : completions_)
            completion.join();
        closeFile();
    }

    bool canAddInput(const VideoSettings& settings) override
    {
        return validSettings(settings) && avcodec_find_encoder_by_name("libx264") != nullptr;
    }

    void addInput(const VideoSettings& settings) override
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        if (settings_ || !canAddInput(settings))
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "H.264 video input");
        settings_ = settings;
    }

    bool startWriting() override
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        {
            MutexLock lock(mutex_);
            if (status_ != WriterStatus::unknown)
                return false;
        }
        try {
            open();
        } catch (const PlatformError& error) {
            closeFile();
            codec_.reset();
            if (createdFile_)
                ::unlink(url_.c_str());
            createdFile_ = false;
            MutexLock lock(mutex_);
            status_ = WriterStatus::failed;
            error_ = error.description();
            return false;
        }
        {
            MutexLock lock(mutex_);
            status_ = WriterStatus::writing;
        }
        encoder_ = std::thread([this] { run(); });
        return true;
    }

    WriterStatus status() const override
    {
        MutexLock lock(mutex_);
        return status_;
    }

    std::optional<std::string> error() const override
    {
        MutexLock lock(mutex_);
        return error_;
    }

    bool isReadyForMoreMediaData() const override
    {
        MutexLock lock(mutex_);
        return status_ == WriterStatus::writing && !finishQueued_ && queue_.size() < kQueueCapacity;
    }

    std::uint64_t picturesEncoded() const override { return picturesEncoded_; }
    std::uint64_t finishProgress() const override { return finishProgress_; }

    PixelBufferPool* pixelBufferPool() override
    {
        return status() == WriterStatus::writing ? pool_.get() : nullptr;
    }

    bool append(PixelBuffer buffer, std::uint64_t presentationMicros) override
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        AVFrame* frame = buffer.frame();
        UniqueMutexLock lock(mutex_);
        if (status_ != WriterStatus::writing || finishQueued_)
            return false;
        if (!frame || frame->width != settings_->width || frame->height != settings_->height ||
            frame->format != AV_PIX_FMT_YUV420P) {
            setFailedLocked(PlatformError::ffmpeg(AVERROR(EINVAL), "another size or format than the track's", "pixel buffer"));
            return false;
        }
        if (!followsEveryFrame(presentationMicros))
            return false;
        changed_.wait(lock, [&]() REQUIRES(mutex_) {
            return queue_.size() < kQueueCapacity || status_ != WriterStatus::writing;
        });
        if (status_ != WriterStatus::writing)
            return false;
        frame->pts = std::int64_t(presentationMicros);
        lastAppended_ = presentationMicros;
        ++framesReceived_;
        queue_.push_back(Job{std::move(buffer), false, false, {}, framesReceived_, 0, {}});
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    // Whether a frame shown from `presentationMicros` comes after every frame so far; the writer
    // fails when it does not.
    bool followsEveryFrame(std::uint64_t presentationMicros) REQUIRES(mutex_)
    {
        if (presentationMicros <= std::uint64_t(INT64_MAX) && (!lastAppended_ || presentationMicros > *lastAppended_))
            return true;
        setFailedLocked(PlatformError::ffmpeg(AVERROR(EINVAL), "not after the previous frame",
                                              "frame timestamp " + std::to_string(presentationMicros)));
        return false;
    }

    bool hold(std::uint64_t presentationMicros) override
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        UniqueMutexLock lock(mutex_);
        if (status_ != WriterStatus::writing || finishQueued_ || !lastAppended_)
            return false;
        if (!followsEveryFrame(presentationMicros))
            return false;
        lastAppended_ = presentationMicros;
        ++framesReceived_;
        held_ = std::int64_t(presentationMicros);
        heldFrames_ = framesReceived_;
        const bool due = !notedHold_ || *held_ >= *notedHold_ + kHoldNoteSpacing;
        lock.unlock();
        if (due)
            changed_.notify_all();
        return true;
    }

    void endSession(MediaTime end) override { end_ = end; }

    void finishWriting(std::function<void()> completion) override { queueFinish(std::move(completion), true); }
    void finishFragments(std::function<void()> completion) override { queueFinish(std::move(completion), false); }

    void queueFinish(std::function<void()> completion, bool unfragment)
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        UniqueMutexLock lock(mutex_);
        if (encoder_.joinable() && !finishQueued_ && !stop_ &&
            (status_ == WriterStatus::writing || status_ == WriterStatus::failed)) {
            finishQueued_ = true;
            queue_.push_back(Job{PixelBuffer(), true, unfragment, end_, framesReceived_, 0, std::move(completion)});
            lock.unlock();
            changed_.notify_all();
            return;
        }
        lock.unlock();
        completions_.emplace_back([completion = std::move(completion)] {
            if (completion)
                completion();
        });
    }

    void cancelWriting() override
    {
        control_.assertOnOwnerThread("the video writer's control interface");
        {
            MutexLock lock(mutex_);
            if (status_ == WriterStatus::writing)
                status_ = WriterStatus::cancelled;
            else if (status_ != WriterStatus::failed)
                return;
        }
        stopEncoder();
        closeFile();
        if (createdFile_)
            ::unlink(url_.c_str());
        createdFile_ = false;
        MutexLock lock(mutex_);
        queue_.clear();
    }

private:
    struct Job {
        PixelBuffer frame;
        bool finish = false;
        bool unfragment = false;
        std::optional<MediaTime> end;
        std::uint64_t frames = 0; // received by this picture, the finish, or the hold noted
        std::int64_t held = 0;    // a hold note's picture time (µs)
        std::function<void()> completion;
    };

    // Control thread, before the encoder thread exists.
    void open()
    {
        if (!settings_)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "none was added", "H.264 video input");
        if (!avcodec_find_encoder_by_name("libx264"))
            throw PlatformError::ffmpeg(AVERROR_ENCODER_NOT_FOUND, "libx264");
        createFile();
        format_ = allocateMuxer("MP4 muxer");
        ladder_ = x264Ladder(*settings_);
        codec_ = openEncoder(0);
        openMuxer();
        packet_.reset(av_packet_alloc());
        still_.reset(av_frame_alloc());
        if (!packet_ || !still_)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), kEncoderSubject);
        pool_ = std::make_unique<FramePool>(int(settings_->width), int(settings_->height));
    }

    // Control thread, before the encoder thread exists.
    void createFile()
    {
        // O_EXCL: the writer never writes over a file, even one that appeared since its creation.
        file_.reset(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!file_.isValid())
            throw PlatformError::posix(errno, url_.string());
        createdFile_ = true;
        data_sync::watch(file_.get());
    }

    // The fragmented MP4 muxer over the file, with the encoder's track; writes its header.
    // Control thread, before the encoder thread exists.
    void openMuxer()
    {
        io_ = ioContextOver(file_, url_.string());
        format_->pb = io_.get();
        AVStream* stream = avformat_new_stream(format_.get(), nullptr);
        if (!stream)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), "MP4 muxer");
        check(avcodec_parameters_from_context(stream->codecpar, codec_.get()), "MP4 muxer");
        trackTimescale_ = trackTimescale(settings_->fps);
        stream->time_base = {1, int(trackTimescale_)};
        if (settings_->language != "und")
            av_dict_set(&stream->metadata, "language", settings_->language.c_str(), 0);
        // Fragments cut by the writer itself; the index waits for the first fragment, when the
        // first timestamp is known, so its edit list keeps that timestamp as the rewrite does.
        writeMovieHeader(*format_, *stream, "frag_custom+delay_moov+default_base_moof+skip_trailer");
    }

    // A libx264 encoder for the recording's settings at step `step` of the ladder; failures
    // name `subject`. Control thread before the encoder thread starts; the encoder thread
    // afterwards.
    ffmpeg::CodecContext openEncoder(std::size_t step, const std::string& subject = "libx264")
    {
        const VideoSettings& s = *settings_;
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        if (!x264)
            throw PlatformError::ffmpeg(AVERROR_ENCODER_NOT_FOUND, subject);
        ffmpeg::CodecContext codec(avcodec_alloc_context3(x264));
        if (!codec)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        AVCodecContext* c = codec.get();
        c->width = int(s.width);
        c->height = int(s.height);
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->sample_aspect_ratio = {1, 1};
        c->time_base = {1, kMicrosPerSecond};
        // x264's rate control budgets bits per frame from the frame rate; with a µs time base
        // and no frame rate it would assume a million frames a second.
        c->framerate = {int(s.fps), 1};
        c->bit_rate = s.averageBitRate;
        // No VBV: the average rate alone, as the ffmpeg command line encodes. A VBV of twice
        // the rate trimmed the peak of a slide change after a long still, which the encoder's
        // clock (one frame interval a picture, see send) no longer gives extra bits; on full
        // motion it cost SSIM (1280×720: 0.00006) and the talks' movies are the same size
        // without it.
        c->gop_size = int(s.maxKeyFrameInterval);
        // libavcodec's default of 25 would suppress scene-cut key frames for a whole second.
        c->keyint_min = std::max(1, int(s.maxKeyFrameInterval / 10));
        // No B-frames: with them the decode times run one reorder delay ahead of the
        // presentation times, and the track's media duration (what ffprobe reports for the
        // stream) then misses the session end by that delay. Presentation times stayed exact.
        c->max_b_frames = 0;
        c->profile = FF_PROFILE_H264_HIGH;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        const X264Speed& speed = ladder_.at(step);
        c->thread_count = x264Threads(s, speed);
        // The MP4 track holds the parameter sets once, for every encoder of the recording.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(c->priv_data, "preset", speed.preset, 0);
        if (!speed.params.empty())
            av_opt_set(c->priv_data, "x264-params", speed.params.c_str(), 0);
        av_opt_set(c->priv_data, "profile", "high", 0);
        check(avcodec_open2(c, x264, nullptr), subject);
        return codec;
    }

    // The MP4 header of the writer's file or of its unfragmented rewrite: the track's time
    // scale for the track and the movie, so that the edit list is as exact as the timestamps.
    void writeMovieHeader(AVFormatContext& format, const AVStream& stream, const char* flags)
    {
        ffmpeg::Dictionary options;
        av_dict_set_int(options.address(), "video_track_timescale", trackTimescale_, 0);
        av_dict_set_int(options.address(), "movie_timescale", trackTimescale_, 0);
        // The edit list keeps a first timestamp above zero where it is: an empty edit up to it.
        av_dict_set_int(options.address(), "use_editlist", 1, 0);
        if (flags)
            av_dict_set(options.address(), "movflags", flags, 0);
        const int written = avformat_write_header(&format, options.address());
        const int ignored = av_dict_count(options.get());
        check(written, url_.string());
        if (ignored != 0 || stream.time_base.num != 1 || stream.time_base.den != trackTimescale_)
            throw PlatformError::ffmpeg(AVERROR_OPTION_NOT_FOUND, "MP4 track time scale");
    }

    void check(int result, const std::string& subject)
    {
        if (result < 0)
            throw PlatformError::ffmpeg(result, subject);
    }

    // The encoder thread: one job at a time, until the finish job or a stop. Its steps throw;
    // a failure here fails the writer, and the finish job's completion runs whatever happened.
    void run()
    {
        for (;;) {
            Job job;
            const Next next = nextJob(job);
            if (next == Next::stop)
                return;
            try {
                if (next == Next::repeat && status() == WriterStatus::writing)
                    repeatStillUntil(job.held, kEncoderSubject);
                // What was sent up to a drain is noted at once, after the drained pictures and
                // before the next encoder is asked for: its last picture lasts at least a frame
                // interval, where a recovery would otherwise have to guess its length.
                if (next != Next::job && status() == WriterStatus::writing) {
                    const HoldNote note = holdNote(
                        std::uint64_t(av_rescale(job.held, trackTimescale_, kMicrosPerSecond) + frameTicks()),
                        job.frames);
                    if (next == Next::note)
                        writeNote(note);
                    else
                        drainAndRestart({}, note);
                } else if (next == Next::job && job.finish)
                    finish(job.end, job.unfragment, job.frames);
                else if (next == Next::job && status() == WriterStatus::writing) {
                    framesTaken_ = job.frames;
                    encode(job.frame);
                }
            } catch (const PlatformError& error) {
                setFailed(error);
            }
            if (next == Next::drain || next == Next::repeat)
                heldPictures_ = 0;
            if (job.finish) {
                if (job.completion)
                    job.completion();
                return;
            }
        }
    }

    enum class Next { job, drain, repeat, note, stop };

    // Waits for the next job; a drain when pictures are held and none came for a while; once
    // drained, as the held picture's time grows, a hold note, or a repeat of the picture (and
    // a drain) when it has been on screen kLongestStill: in the file, as in the finished movie,
    // no sample lasts longer, and a recovery after a long hold can copy every one. A drain and
    // a repeat are noted too. job.held and job.frames are what the note says: the picture time
    // the last picture lasts a frame interval past, and the frames received by then.
    Next nextJob(Job& job)
    {
        {
            UniqueMutexLock lock(mutex_);
            auto ready = [&]() REQUIRES(mutex_) { return stop_ || !queue_.empty(); };
            auto holding = [&]() REQUIRES(mutex_) { return held_ && lastSent_ && *held_ > *lastSent_; };
            auto note = [&]() REQUIRES(mutex_) {
                job.held = *lastSent_;
                job.frames = framesTaken_;
                if (holding()) {
                    notedHold_ = held_;
                    job.held = *held_;
                    job.frames = heldFrames_;
                }
            };
            if (heldPictures_ > 0 && !changed_.wait_for(lock, kIdleBeforeDrain, ready)) {
                note();
                return Next::drain;
            }
            auto repeatDue = [&]() REQUIRES(mutex_) {
                return heldPictures_ == 0 && holding() && still_->buf[0] && *held_ - *lastSent_ > kLongestStill;
            };
            auto noteDue = [&]() REQUIRES(mutex_) {
                return heldPictures_ == 0 && lastWritten_ && holding() &&
                       (!notedHold_ || *held_ >= *notedHold_ + kHoldNoteSpacing);
            };
            changed_.wait(lock, [&]() REQUIRES(mutex_) { return ready() || repeatDue() || noteDue(); });
            if (stop_)
                return Next::stop;
            if (queue_.empty()) {
                const bool repeat = repeatDue();
                note();
                return repeat ? Next::repeat : Next::note;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        return Next::job;
    }

    void encode(PixelBuffer& buffer)
    {
        watchSpeed(buffer.frame()->pts);
        repeatStillUntil(buffer.frame()->pts, kEncoderSubject);
        // The picture stays with the writer until the next one, to be repeated if need be;
        // the caller's reference goes back now.
        av_frame_unref(still_.get());
        const int referenced = av_frame_ref(still_.get(), buffer.frame());
        buffer = PixelBuffer();
        check(referenced, kEncoderSubject);
        send(still_.get(), kEncoderSubject);
        writePackets(std::nullopt);
    }

    // Sends the last picture again as long as it would otherwise stay on screen longer than
    // kLongestStill before `next` (µs). Failures name `subject`.
    void repeatStillUntil(std::int64_t next, const std::string& subject)
    {
        while (lastSent_ && still_->buf[0] && next - *lastSent_ > kLongestStill) {
            still_->pts = *lastSent_ + kLongestStill;
            send(still_.get(), subject);
        }
    }

    // Sends `frame` (its pts the µs it is shown from) to the encoder. x264's rate control
    // budgets a picture by the time until the next one; an unchanged picture costs no sample, so
    // by the recording's timestamps the pictures after a held slide had the hold's unused
    // seconds of bits, and went to quantizers near 0 where text gains nothing visible. The
    // encoder therefore counts time in pictures, one frame interval each, and each packet gets
    // its recording timestamp back as it comes out (receivePackets). Its stream still says it
    // has no fixed frame rate.
    void send(AVFrame* frame, const std::string& subject)
    {
        const std::int64_t shown = frame->pts;
        // A picture whose packet a drain already wrote needs no successor.
        if (lastSent_ && !lastWritten_)
            successor_[*lastSent_] = shown;
        lastSent_ = shown;
        lastWritten_ = false;
        const std::int64_t encoderTime = encoderClock_;
        encoderClock_ += kMicrosPerSecond / settings_->fps;
        shownAt_[encoderTime] = shown;
        frame->pts = encoderTime;
        const int sent = avcodec_send_frame(codec_.get(), frame);
        frame->pts = shown;
        check(sent, subject);
        ++picturesEncoded_;
        ++heldPictures_;
        receivePackets(subject);
    }

    // Over each kSpeedWindow of the recording's time (after the first, which pays for the
    // encoder's start), the CPU time the whole process took: the encoder, the conversion, the
    // reading of the control stream, the camera and the audio. Where a second of recording
    // costs more than the budget, the encoder is restarted one step down its ladder before the
    // picture shown at `shown` (µs): a key frame there, as after a paused sender, and from
    // there on the faster settings. It never steps back up: a machine that was too slow once
    // may be again, and each restart costs a key frame.
    void watchSpeed(std::int64_t shown)
    {
        if (!cpuBudget_ || speedSettled_ || speedStep_ + 1 >= ladder_.size())
            return;
        if (!speedWindow_) {
            speedWindow_ = SpeedWindow{shown, processCpuSeconds(), true};
            return;
        }
        const std::int64_t span = shown - speedWindow_->start;
        if (span < kSpeedWindow)
            return;
        const double cpu = processCpuSeconds();
        const double perSecond = (cpu - speedWindow_->cpu) * kMicrosPerSecond / double(span);
        const bool warmUp = speedWindow_->warmUp;
        speedWindow_ = SpeedWindow{shown, cpu, false};
        if (warmUp || perSecond <= *cpuBudget_ || !lastSent_)
            return;
        // The next step's encoder is opened first: should it fail to open, or its parameter
        // sets differ from the track's, the writer stays where it is rather than fail the
        // recording, and stops watching.
        const X264Speed& speed = ladder_[speedStep_ + 1];
        const std::string settings = std::string(speed.preset) + (speed.params.empty() ? "" : " " + speed.params);
        ffmpeg::CodecContext faster;
        try {
            faster = openEncoder(speedStep_ + 1);
        } catch (const PlatformError& error) {
            diagnose("video writer: x264 with " + settings + " did not open: " + error.description());
        }
        if (!faster || !sameParameterSets(*faster, parameterSets(*codec_))) {
            if (faster)
                diagnose("video writer: x264 with " + settings + " writes other parameter sets; it is not used");
            speedSettled_ = true;
            return;
        }
        ++speedStep_;
        char line[200];
        std::snprintf(line, sizeof line, "video writer: %.2f s of CPU a second of recording (budget %.2f); x264 restarts at %.3f s with ",
                      perSecond, *cpuBudget_, double(shown) / kMicrosPerSecond);
        diagnose(line + settings);
        drainAndRestart(std::move(faster));
        heldPictures_ = 0;
    }

    static std::span<const std::uint8_t> parameterSets(const AVCodecContext& c)
    {
        return {c.extradata, std::size_t(c.extradata_size)};
    }

    static bool sameParameterSets(const AVCodecContext& a, std::span<const std::uint8_t> sets)
    {
        return std::ranges::equal(parameterSets(a), sets);
    }

    // The sender paused: the pictures x264 still holds for its look-ahead and the last picture
    // (whose packet waits for the next timestamp) would stay out of the file for as long as the
    // pause lasts. They are encoded and written now, and a new encoder (same settings, same
    // parameter sets, its first picture a key frame) takes the pictures that come later. The
    // last picture lasts one tick for the time being: whatever the next timestamp, it comes
    // later, and its fragment starts at that timestamp. The rewrite at the finish takes each
    // frame's duration from the next frame's timestamp, so the interim duration leaves no trace;
    // a recovery reads a last frame of one tick as one of unknown length (media/video_recovery.h).
    // Every failure names the file.
    // `next`, when given, is the encoder that takes over (watchSpeed's); otherwise one of the
    // same settings is opened. `note`, when given, goes into the file after the drained pictures,
    // before the next encoder is opened (which may fail).
    void drainAndRestart(ffmpeg::CodecContext next = {}, const std::optional<HoldNote>& note = std::nullopt)
    {
        const std::string subject = url_.string();
        check(avcodec_send_frame(codec_.get(), nullptr), subject);
        receivePackets(subject);
        if (lastSent_) {
            writePackets(av_rescale(*lastSent_, trackTimescale_, kMicrosPerSecond) + 1);
            lastWritten_ = true;
        }
        if (!pending_.empty())
            throw PlatformError::ffmpeg(AVERROR_BUG, subject);
        if (fragmentOpen_)
            cutFragment();
        if (note)
            writeNote(*note);
        const std::span<const std::uint8_t> drained = parameterSets(*codec_);
        const std::vector<std::uint8_t> sets(drained.begin(), drained.end());
        if (!next) {
            // The drained encoder goes before the next one comes: two at once would hold x264's
            // pictures and look-ahead twice at the peak.
            codec_.reset();
            next = openEncoder(speedStep_, subject);
        }
        if (!sameParameterSets(*next, sets))
            throw PlatformError::ffmpeg(AVERROR_BUG, subject);
        codec_ = std::move(next);
        check(av_opt_set(format_->priv_data, "movflags", "+frag_discont", 0), subject);
    }

    // Takes what the encoder has ready into pending_; failures name `subject`.
    void receivePackets(const std::string& subject)
    {
        for (;;) {
            if (stop_)
                throw PlatformError::ffmpeg(AVERROR_EXIT, subject);
            const int received = avcodec_receive_packet(codec_.get(), packet_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            check(received, subject);
            ffmpeg::Packet packet(av_packet_alloc());
            if (!packet)
                throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
            av_packet_move_ref(packet.get(), packet_.get());
            // Back on the recording's clock; without B-frames decode and presentation agree.
            const auto shown = shownAt_.find(packet->pts);
            if (shown == shownAt_.end() || packet->dts != packet->pts)
                throw PlatformError::ffmpeg(AVERROR_BUG, subject);
            packet->pts = packet->dts = shown->second;
            shownAt_.erase(shown);
            pending_.push_back(std::move(packet));
        }
    }

    // Writes encoded packets in decode order as soon as their durations are known: a frame
    // lasts until the next timestamp, the last one until the end of the session. The muxer
    // takes the track's end from the largest pts + duration, so the last frame ends exactly there.
    // Failures name the file.
    void writePackets(std::optional<std::int64_t> endTicks)
    {
        while (!pending_.empty()) {
            AVPacket* packet = pending_.front().get();
            if (!setDuration(*packet, endTicks))
                return;
            if ((packet->flags & AV_PKT_FLAG_KEY) && fragmentOpen_)
                cutFragment();
            const int written = av_interleaved_write_frame(format_.get(), packet);
            pending_.pop_front();
            check(written, url_.string());
            // With its index delayed to the first packet, the muxer's first cut writes the index
            // alone and keeps the packets for the next: made at once, every later cut is a fragment.
            if (!indexWritten_) {
                indexWritten_ = true;
                check(av_write_frame(format_.get(), nullptr), url_.string());
            }
            if (!fragmentOpen_)
                fragmentStart_ = std::chrono::steady_clock::now();
            fragmentOpen_ = true;
        }
        if (fragmentOpen_ && std::chrono::steady_clock::now() - fragmentStart_ >= kLongestFragment)
            cutFragment();
    }

    // Gives `packet` (encoder time base) its duration and the track's time base and stream;
    // false for the last picture sent while the end is not known yet.
    bool setDuration(AVPacket& packet, std::optional<std::int64_t> endTicks)
    {
        AVStream* stream = format_->streams[0];
        const std::int64_t pts = packet.pts;
        std::int64_t until = 0;
        if (auto next = successor_.find(pts); next != successor_.end()) {
            until = av_rescale_q(next->second, codec_->time_base, stream->time_base);
            successor_.erase(next);
        } else if (lastSent_ && pts == *lastSent_ && endTicks) {
            until = *endTicks;
        } else if (lastSent_ && pts == *lastSent_) {
            return false;
        } else {
            throw PlatformError::ffmpeg(AVERROR_BUG, url_.string());
        }
        av_packet_rescale_ts(&packet, codec_->time_base, stream->time_base);
        packet.duration = until - packet.pts;
        packet.stream_index = stream->index;
        if (packet.duration <= 0)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), url_.string());
        return true;
    }

    // One frame interval in the track's time scale; rounded up, as the session's end is.
    std::int64_t frameTicks() const { return av_rescale_rnd(1, trackTimescale_, settings_->fps, AV_ROUND_UP); }

    // Appends a hold note (holdNote: until when the last picture written is shown, and how many
    // frames the sender has sent). Only between fragments: after a drain, or after the last one.
    void writeNote(const HoldNote& note)
    {
        avio_write(format_->pb, note.data(), int(note.size()));
        avio_flush(format_->pb);
        check(std::min(0, format_->pb->error), url_.string());
        if (int error = data_sync::wrote(file_.get()))
            throw PlatformError::posix(error, url_.string());
    }

    // Ends the fragment being written and hands it to the file; the data sync takes it from
    // there. The muxer keeps a fragment in memory until it is cut. Failures name the file.
    void cutFragment()
    {
        fragmentOpen_ = false;
        check(av_write_frame(format_.get(), nullptr), url_.string());
        avio_flush(format_->pb);
        check(std::min(0, format_->pb->error), url_.string());
        if (int error = data_sync::wrote(file_.get()))
            throw PlatformError::posix(error, url_.string());
    }

    // Flushes the encoder, writes the index and closes the file, then rewrites it unfragmented
    // if asked. Completes the writer unless a cancellation got there first.
    void finish(std::optional<MediaTime> end, bool unfragment, std::uint64_t frames)
    {
        if (status() != WriterStatus::writing)
            return;
        const std::optional<std::int64_t> endTicks = finalTicks(end);
        if (endTicks)
            repeatStillUntil(av_rescale(*endTicks, kMicrosPerSecond, trackTimescale_), kEncoderSubject);
        check(avcodec_send_frame(codec_.get(), nullptr), kEncoderSubject);
        receivePackets(kEncoderSubject);
        av_frame_unref(still_.get());
        writePackets(endTicks);
        if (!pending_.empty())
            throw PlatformError::ffmpeg(AVERROR_BUG, url_.string());
        // The fragmented trailer's result is the size of its random-access index.
        check(std::min(0, av_write_trailer(format_.get())), url_.string());
        check(std::min(0, format_->pb->error), url_.string());
        // Kept fragmented for a recovery: the frames sent, which held pictures do not show.
        if (!unfragment && endTicks && frames > 0)
            writeNote(holdNote(std::uint64_t(*endTicks), frames));
        // The fragments are whole: what a failed recording keeps, and the source of the rewrite.
        int fileError = data_sync::forget(file_.get());
        if (const int closeError = file_.close(); fileError == 0)
            fileError = closeError;
        if (fileError != 0)
            throw PlatformError::posix(fileError, url_.string());
        if (unfragment)
            rewriteUnfragmented(endTicks);
        MutexLock lock(mutex_);
        if (status_ == WriterStatus::writing)
            status_ = WriterStatus::completed;
    }

    // The end of the session in track ticks: `end`, or one frame after the last picture when
    // no end was given; none when nothing was sent. Throws when the end comes too early.
    std::optional<std::int64_t> finalTicks(std::optional<MediaTime> end) const
    {
        if (!end && lastSent_)
            end = add(MediaTime::micros(std::uint64_t(*lastSent_)), MediaTime{1, settings_->fps});
        std::optional<std::int64_t> endTicks;
        if (end && end->timescale > 0)
            endTicks = av_rescale_rnd(end->value, trackTimescale_, end->timescale, AV_ROUND_UP);
        if ((end && !endTicks) ||
            (lastSent_ && endTicks && *endTicks <= av_rescale(*lastSent_, trackTimescale_, kMicrosPerSecond)))
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "before the last frame", "session end");
        return endTicks;
    }

    // Rewrites the finished fragmented file as a plain MP4 (one index, no fragments) holding the
    // same packets with the same timestamps, track and movie time scales and edit list: the file
    // a reader knows. The rewrite is written beside the file and replaces it only once it is
    // complete and on the disk, so a failure or a kill on the way leaves the fragments whole.
    // Encoder thread. Throws PlatformError.
    void rewriteUnfragmented(std::optional<std::int64_t> endTicks)
    {
        const std::string subject = url_.string();
        const ffmpeg::Input input = openFragments(subject);
        const AVStream& source = *input->streams[0];

        CreatedFile created = createBeside(url_, 0644);
        struct Leftover {
            CreatedFile& file;
            ~Leftover() { discard(file); }
        } leftover{created};

        ffmpeg::Output output = allocateMuxer(subject);
        GrowingFile growing(created.descriptor.get());
        const ffmpeg::IoContext io =
            ffmpeg::writingIoContext(kIoBufferSize, &growing, writeGrowing, seekGrowing, subject);
        output->pb = io.get();
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        if (!stream)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        check(avcodec_parameters_copy(stream->codecpar, source.codecpar), subject);
        stream->codecpar->codec_tag = 0;
        stream->time_base = {1, int(trackTimescale_)};
        writeMovieHeader(*output, *stream, nullptr);
        copyPackets(*input, *output, endTicks, subject);

        check(av_write_trailer(output.get()), subject);
        if (io->error < 0)
            throw PlatformError::ffmpeg(io->error, subject);
        if (::fdatasync(created.descriptor.get()) != 0)
            throw PlatformError::posix(errno, subject);
        publishReplacing(created, url_);
        if (int error = created.descriptor.close())
            throw PlatformError::posix(error, subject);
    }

    // The writer's finished file, for reading back its one video track.
    ffmpeg::Input openFragments(const std::string& subject)
    {
        ffmpeg::Input input;
        AVFormatContext* context = avformat_alloc_context();
        if (!context)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        // The packets' flags as the fragments have them: MP4 takes only IDR pictures as sync
        // samples, and the H.264 parser would mark every I picture as one.
        context->flags |= AVFMT_FLAG_NOPARSE;
        const std::string name = "file:" + subject;
        // Frees the context when it fails.
        check(avformat_open_input(&context, name.c_str(), nullptr, nullptr), subject);
        input.reset(context);
        if (input->nb_streams != 1 || input->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject);
        return input;
    }

    // Copies every packet of `input`'s track into `output`'s. FFmpeg reads the fragments'
    // timestamps exactly but not their durations: each packet lasts until the next one's
    // timestamp, the last one until the end, as when written.
    void copyPackets(AVFormatContext& input, AVFormatContext& output, std::optional<std::int64_t> endTicks,
                     const std::string& subject)
    {
        const AVStream& source = *input.streams[0];
        const AVStream& stream = *output.streams[0];
        ffmpeg::Packet held(av_packet_alloc());
        ffmpeg::Packet next(av_packet_alloc());
        if (!held || !next)
            throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
        bool holding = false;
        for (;;) {
            if (stop_)
                throw PlatformError::ffmpeg(AVERROR_EXIT, subject);
            const int read = av_read_frame(&input, next.get());
            if (read != AVERROR_EOF)
                check(read, subject);
            if (read >= 0) {
                av_packet_rescale_ts(next.get(), source.time_base, stream.time_base);
                if (next->pts == AV_NOPTS_VALUE || next->dts == AV_NOPTS_VALUE || (holding && next->pts <= held->pts))
                    throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject);
            }
            if (holding) {
                held->duration = read >= 0 ? next->pts - held->pts : endTicks.value_or(held->pts + held->duration) - held->pts;
                held->stream_index = 0;
                held->pos = -1;
                held->flags &= ~AV_PKT_FLAG_DISCARD;
                const int written = av_write_frame(&output, held.get());
                av_packet_unref(held.get());
                check(written, subject);
                finishProgress_ = std::uint64_t(avio_tell(output.pb));
            }
            if (read < 0)
                break;
            std::swap(held, next);
            holding = true;
        }
    }

    void setFailed(const PlatformError& error)
    {
        {
            MutexLock lock(mutex_);
            setFailedLocked(error);
        }
        changed_.notify_all();
    }

    // A writer that is no longer writing keeps its status.
    void setFailedLocked(const PlatformError& error) REQUIRES(mutex_)
    {
        if (status_ != WriterStatus::writing)
            return;
        status_ = WriterStatus::failed;
        error_ = error.description();
    }

    void stopEncoder()
    {
        {
            MutexLock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (encoder_.joinable())
            encoder_.join();
    }

    // Only once the encoder thread is gone (or before it starts).
    void closeFile()
    {
        format_.reset();
        io_.reset();
        if (file_.isValid())
            data_sync::forget(file_.get());
        file_.reset();
    }

    const std::filesystem::path url_;

    // Control thread only.
    OwnerThread control_;
    std::optional<VideoSettings> settings_;
    std::optional<std::uint64_t> lastAppended_;
    std::uint64_t framesReceived_ = 0; // appended or held
    std::optional<MediaTime> end_;
    std::vector<std::thread> completions_;
    std::thread encoder_;
    bool createdFile_ = false;

    // Set by startWriting before the encoder thread starts, constant afterwards.
    std::int64_t trackTimescale_ = 0;
    // Taken from on the control thread; frames come back on either thread.
    std::unique_ptr<FramePool> pool_;

    // Set up by startWriting; then the encoder thread's until it is joined.
    UniqueFd file_;                                  // watched by the data sync while open
    ffmpeg::CodecContext codec_;
    ffmpeg::Output format_;
    ffmpeg::IoContext io_;
    ffmpeg::Packet packet_;
    ffmpeg::Frame still_;                            // the last picture sent, for repeats
    std::deque<ffmpeg::Packet> pending_;             // encoded, waiting for their durations
    bool indexWritten_ = false;                      // the fragmented file's moov
    bool fragmentOpen_ = false;                      // packets written since the last cut
    std::chrono::steady_clock::time_point fragmentStart_;
    std::map<std::int64_t, std::int64_t> successor_; // µs timestamp -> the next one, until written
    std::int64_t encoderClock_ = 0;                  // the encoder's time of the next picture (send)
    std::map<std::int64_t, std::int64_t> shownAt_;   // encoder time -> µs timestamp, until received
    std::optional<std::int64_t> lastSent_;
    bool lastWritten_ = false;                       // a drain wrote the packet of lastSent_
    int heldPictures_ = 0;                           // sent since the last drain
    std::uint64_t framesTaken_ = 0;                  // frames received by the last picture taken
    // The encoder's step down its speed ladder, and the window watchSpeed measures.
    struct SpeedWindow {
        std::int64_t start; // µs of the recording
        double cpu;         // the process's CPU seconds then
        bool warmUp;        // the first window, which the encoder's start weighs on
    };
    const std::optional<double> cpuBudget_ = cpuBudget();
    std::vector<X264Speed> ladder_; // set by open()
    std::size_t speedStep_ = 0;     // of ladder_
    bool speedSettled_ = false; // a step failed: no more are tried
    std::optional<SpeedWindow> speedWindow_;

    mutable Mutex mutex_;
    ConditionVariable changed_;
    std::deque<Job> queue_ GUARDED_BY(mutex_);
    WriterStatus status_ GUARDED_BY(mutex_) = WriterStatus::unknown;
    std::optional<std::string> error_ GUARDED_BY(mutex_);
    bool finishQueued_ GUARDED_BY(mutex_) = false;
    std::optional<std::int64_t> held_ GUARDED_BY(mutex_);      // the latest hold (µs)
    std::uint64_t heldFrames_ GUARDED_BY(mutex_) = 0;          // frames received by then
    std::optional<std::int64_t> notedHold_ GUARDED_BY(mutex_); // the latest hold noted
    std::atomic<std::uint64_t> picturesEncoded_ = 0;  // written by the encoder thread only
    std::atomic<std::uint64_t> finishProgress_ = 0;   // written by the encoder thread only
    std::atomic<bool> stop_ = false;                  // written under mutex_; read without it to cut a flush short
};

} // namespace

std::unique_ptr<VideoWriter> makeVideoWriter(const std::filesystem::path& url)
{
    routeLibraryLogs();
    struct stat info {};
    if (::lstat(url.c_str(), &info) == 0)
        throw PlatformError::posix(EEXIST, url.string());
    return std::make_unique<FfmpegVideoWriter>(url);
}

} // namespace media
