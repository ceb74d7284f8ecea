// The control stream after the configuration, as control_stream reads it, with the media back
// end's encoding side replaced by stand-ins that check and keep count: no H.264 encoder, no AAC
// encoder, no muxer, no export. What this target tries is the recorder's own side: the packet
// loop, frames read in parts, their fingerprints and the held pictures, the audio blocks into
// the WAV writer, pause, resume and the stop's sequence down to the "ready" report. Without the
// encoders' set-up for every input it runs hundreds of times as many inputs a second as
// control_stream, which stays the target for the real writer's and export's side.
//
// The stand-ins are this program's own definitions of the media back end's factories
// (makeVideoWriter, makeAudioPrecoder, makeComposition, makeExportSession, openAsset,
// openRecoveredVideo): the static media library's objects that define the real ones are then
// never linked in.

// The target itself (the recording it makes of each input, its entry points) is
// control_stream's, compiled in.
#include "control_stream.cpp"

#include "media/encoding.h"
#include "media/unique_fd.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Where the stand-in writer's track ends, for the stand-in asset of its file (µs).
std::atomic<std::uint64_t> videoEndMicros{0};

// Runs `work` on a thread of its own, as the real back end runs completions; joined when the
// object goes, before the recorder's state it refers to.
class Completions {
public:
    ~Completions() { join(); }
    void run(std::function<void()> work)
    {
        join();
        thread_ = std::thread(std::move(work));
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

class StandInPool final : public media::PixelBufferPool {
public:
    StandInPool(int width, int height) : width_(width), height_(height) {}
    media::PixelBuffer createPixelBuffer() override
    {
        media::ffmpeg::Frame frame(av_frame_alloc());
        if (!frame)
            return {};
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width_;
        frame->height = height_;
        if (av_frame_get_buffer(frame.get(), 64) < 0)
            return {};
        return media::PixelBuffer(frame.release());
    }

private:
    int width_, height_;
};

// A writer that takes the frames in order, as the real one checks them, and writes nothing but
// an empty file.
class StandInWriter final : public media::VideoWriter {
public:
    explicit StandInWriter(std::filesystem::path url) : url_(std::move(url)) {}
    ~StandInWriter() override { completions_.join(); }

    bool canAddInput(const media::VideoSettings& s) override { return s.width >= 16 && s.height >= 16; }
    void addInput(const media::VideoSettings& s) override { settings_ = s; }
    bool startWriting() override
    {
        if (!media::UniqueFd(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)).isValid())
            return markFailed("could not create the file");
        pool_ = std::make_unique<StandInPool>(int(settings_.width), int(settings_.height));
        status_ = media::WriterStatus::writing;
        videoEndMicros = 0;
        return true;
    }
    media::WriterStatus status() const override { return status_; }
    std::optional<std::string> error() const override { return error_; }
    bool isReadyForMoreMediaData() const override { return status_ == media::WriterStatus::writing; }
    std::uint64_t picturesEncoded() const override { return pictures_; }
    std::uint64_t finishProgress() const override { return 0; }
    media::PixelBufferPool* pixelBufferPool() override
    {
        return status_ == media::WriterStatus::writing ? pool_.get() : nullptr;
    }
    bool append(media::PixelBuffer buffer, std::uint64_t at) override
    {
        if (status_ != media::WriterStatus::writing || !buffer || (last_ && at <= *last_))
            return markFailed("frame out of order");
        last_ = at;
        ++pictures_;
        return true;
    }
    bool hold(std::uint64_t at) override
    {
        if (status_ != media::WriterStatus::writing || !last_ || at <= *last_)
            return markFailed("hold out of order");
        return true;
    }
    void endSession(media::MediaTime end) override
    {
        if (end.timescale > 0 && end.value >= 0)
            videoEndMicros = std::uint64_t(end.value * 1'000'000 / end.timescale);
    }
    void finishWriting(std::function<void()> completion) override { finish(std::move(completion)); }
    void finishFragments(std::function<void()> completion) override { finish(std::move(completion)); }
    void cancelWriting() override
    {
        completions_.join();
        if (status_ == media::WriterStatus::writing || status_ == media::WriterStatus::failed)
            ::unlink(url_.c_str());
        status_ = media::WriterStatus::cancelled;
    }

private:
    bool markFailed(const char* why)
    {
        if (status_ != media::WriterStatus::failed)
            error_ = why;
        status_ = media::WriterStatus::failed;
        return false;
    }
    void finish(std::function<void()> completion)
    {
        if (status_ == media::WriterStatus::writing)
            status_ = last_ ? media::WriterStatus::completed : media::WriterStatus::failed;
        completions_.run([completion = std::move(completion)] {
            if (completion)
                completion();
        });
    }

    std::filesystem::path url_;
    media::VideoSettings settings_;
    std::unique_ptr<StandInPool> pool_;
    std::atomic<media::WriterStatus> status_{media::WriterStatus::unknown};
    std::optional<std::string> error_;
    std::optional<std::uint64_t> last_;
    std::atomic<std::uint64_t> pictures_{0};
    Completions completions_;
};

// The writer's file lasts as long as its track; a WAV file as long as its samples (16-bit stereo
// at 48 kHz after 44 bytes).
class StandInAsset final : public media::Asset {
public:
    explicit StandInAsset(std::filesystem::path url) : url_(std::move(url)) {}
    const std::filesystem::path& url() const override { return url_; }
    int videoTrackCount() const override { return url_.extension() == ".mp4" ? 1 : 0; }
    int audioTrackCount() const override { return url_.extension() == ".wav" ? 1 : 0; }
    media::MediaTime duration() const override
    {
        if (videoTrackCount())
            return {std::int64_t(videoEndMicros.load()), 1'000'000};
        std::error_code error;
        const auto size = std::filesystem::file_size(url_, error);
        return {error || size < 44 ? 0 : std::int64_t((size - 44) / 4), 48'000};
    }

private:
    std::filesystem::path url_;
};

class StandInComposition final : public media::Composition {
public:
    void insertVideo(const media::Asset& asset, media::MediaTime) override
    {
        if (asset.videoTrackCount() == 0)
            throw media::PlatformError::posix(EINVAL, asset.url().string());
    }
    void insertAudio(const media::Asset& asset, media::MediaTime, const media::TrackLabel&) override
    {
        if (asset.audioTrackCount() == 0)
            throw media::PlatformError::posix(EINVAL, asset.url().string());
    }
    void setMixLabel(const media::TrackLabel&) override {}
};

// Writes a small file at the output, never over an entry, as the real export publishes its movie.
class StandInExport final : public media::ExportSession {
public:
    ~StandInExport() override { completions_.join(); }
    void setOutput(const std::filesystem::path& url) override { output_ = url; }
    void exportAsynchronously(std::function<void()> completion) override
    {
        const media::UniqueFd movie(::open(output_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (movie.isValid() && ::write(movie.get(), "movie", 5) == 5)
            status_ = media::ExportStatus::completed;
        else
            status_ = media::ExportStatus::failed;
        completions_.run(std::move(completion));
    }
    media::ExportStatus status() const override { return status_; }
    std::optional<std::string> error() const override
    {
        if (status_ == media::ExportStatus::failed)
            return std::string("export failed");
        return std::nullopt;
    }
    void cancelExport() override
    {
        completions_.join();
        status_ = media::ExportStatus::cancelled;
    }
    std::uint64_t progress() const override { return 0; }

private:
    std::filesystem::path output_;
    std::atomic<media::ExportStatus> status_{media::ExportStatus::waiting};
    Completions completions_;
};

} // namespace

namespace media {

std::unique_ptr<VideoWriter> makeVideoWriter(const std::filesystem::path& url)
{
    return std::make_unique<StandInWriter>(url);
}
std::unique_ptr<AudioPrecoder> makeAudioPrecoder(const std::vector<std::filesystem::path>&) { return nullptr; }
std::unique_ptr<Composition> makeComposition() { return std::make_unique<StandInComposition>(); }
std::unique_ptr<ExportSession> makeExportSession(const Composition&, AudioPrecoder*)
{
    return std::make_unique<StandInExport>();
}
std::unique_ptr<Asset> openAsset(const std::filesystem::path& url) { return std::make_unique<StandInAsset>(url); }
std::optional<RecoveredVideo> openRecoveredVideo(const std::filesystem::path&) { return std::nullopt; }

} // namespace media
