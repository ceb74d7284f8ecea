// The movie's audio tracks encoded while the recording's WAV files grow: at the finish only the
// last seconds are left to encode, and the packets encoded before come back from a spool file.

#include "media/linux/export_precode.h"

#include "media/diagnostics.h"
#include "media/posix_io.h"
#include "media/unique_fd.h"
#include "media/threads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media::exporting {
namespace {

// Encodes a recording's audio on a background thread while its WAV files are still growing, so
// that little is left for the finish. The thread wakes at each poll, limits every source to the
// frames that both its file and the movie have reached, and lets the track's encoder turn them
// into packets that are appended to a spool file. Whoever takes a track stops the thread first,
// because the tracks are the thread's alone while it runs. The taken track brings its encoder,
// stopped part way, and its spool, whose packets are read back in order through a cursor, either
// as bare bytes or as rebuilt packets. A track that fails is given up by itself and the others go
// on.
constexpr std::uint64_t kWaveHeaderBytes = 44;
constexpr std::uint64_t kFrameBytes = 4; // 16-bit stereo
// How often the files' growth is looked at.
constexpr auto kPollInterval = std::chrono::milliseconds(250);

// A WAV writer's file read straight from its bytes, as it grows: the frames after the header
// are final once in the file.
class GrowingWave final : public SampleSource {
public:
    explicit GrowingWave(std::filesystem::path url) : url_(std::move(url)) {}

    // Frames in the file now; 0 before it exists.
    std::int64_t frames()
    {
        // Opening is tried again at each call until it succeeds, since the writer may not have
        // made the file yet.
        if (!fd_.isValid())
            fd_.reset(::open(url_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!fd_.isValid() || ::fstat(fd_.get(), &info) != 0 || std::uint64_t(info.st_size) < kWaveHeaderBytes)
            return 0;
        // The division drops a frame that is only partly in the file: 1046 bytes less the 44 of
        // the header are 1002, which gives 250 frames and leaves 2 bytes for a later look.
        return std::int64_t((std::uint64_t(info.st_size) - kWaveHeaderBytes) / kFrameBytes);
    }

    // Adds to what `left` and `right` already hold instead of overwriting it, so several sources
    // can be summed into one pair of buffers. Returns the frames added, which is fewer than
    // `count` when remaining_ or the file ends sooner, and 0 when nothing remains.
    int addTo(float* left, float* right, int count) override
    {
        const int wanted = int(std::min<std::int64_t>(count, remaining_));
        if (wanted <= 0)
            return 0;
        if (!fd_.isValid())
            fd_.reset(::open(url_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.isValid())
            throw PlatformError::posix(errno, url_.string());
        buffer_.resize(std::size_t(wanted) * 2);
        int error = 0;
        const std::size_t held = readFullyAt(fd_.get(), buffer_.data(), buffer_.size() * sizeof(std::int16_t),
                                             kWaveHeaderBytes + std::uint64_t(taken_) * kFrameBytes, &error);
        if (error != 0)
            throw PlatformError::posix(error, url_.string());
        // Only whole frames count. If 10 bytes were read, 2 frames are added and taken_ moves by
        // 2, so the odd 2 bytes are read again next time.
        const int added = int(held / kFrameBytes);
        // The same conversion as the WAV decoder's samples get in the export.
        for (int i = 0; i < added; ++i) {
            // Scales to the range from -1 up to just under 1: -32768 becomes -1.0 and 16384
            // becomes 0.5.
            left[i] += static_cast<float>(buffer_[2 * std::size_t(i)]) * (1.0f / 32768.0f);
            right[i] += static_cast<float>(buffer_[2 * std::size_t(i) + 1]) * (1.0f / 32768.0f);
        }
        taken_ += added;
        remaining_ -= added;
        return added;
    }

    const std::filesystem::path& url() const { return url_; }

    // Whether what was read is the file at the path now (not one replaced since, by accident).
    bool stillTheFile() const
    {
        // Device and inode together identify a file, so a new file under the same path is told
        // apart even if its size and content match. With no descriptor open, the answer is yes
        // only as long as no frame was taken.
        struct stat read {}, now {};
        if (!fd_.isValid())
            return taken_ == 0;
        return ::fstat(fd_.get(), &read) == 0 && ::stat(url_.c_str(), &now) == 0 && read.st_dev == now.st_dev &&
               read.st_ino == now.st_ino;
    }

private:
    const std::filesystem::path url_;
    UniqueFd fd_;
    std::vector<std::int16_t> buffer_; // little-endian, as the file is on this machine
};

// What precedes each packet's bytes in the spool, written and read back as raw memory within one
// process. It takes 32 bytes, so a packet of 400 bytes occupies 432.
struct SpoolRecord {
    std::int64_t pts;
    std::int64_t dts;
    std::int64_t duration;
    std::int32_t flags;
    std::int32_t size;
};

// A file without a name beside the recording's files, gone with its descriptor.
UniqueFd createSpoolFile(const std::filesystem::path& folder)
{
    UniqueFd unnamed = openUnnamed(folder, 0600);
    if (unnamed.isValid() || !unnamedFilesUnsupported(errno))
        return unnamed;
    // Where unnamed files are not supported, a named one is made and unlinked at once; the open
    // descriptor keeps it alive. Other errors are returned as an invalid descriptor with errno for
    // the caller to report.
    std::string name = (folder / ".audio-spool-XXXXXX").string();
    UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
    if (named.isValid())
        ::unlink(name.c_str());
    return named;
}

} // namespace

PacketSpool::PacketSpool(const std::filesystem::path& folder)
    : fd_(createSpoolFile(folder))
{
    if (!fd_.isValid())
        throw PlatformError::posix(errno, folder.string());
}

PacketSpool::~PacketSpool() = default;

void PacketSpool::append(const AVPacket& packet)
{
    // A record has no place for side data, so such a packet is refused instead of being stored
    // incomplete.
    if (packet.side_data_elems != 0 || packet.size < 0)
        throw PlatformError::ffmpeg(AVERROR_PATCHWELCOME);
    const SpoolRecord record{packet.pts, packet.dts, packet.duration, packet.flags, packet.size};
    if (int error = writeFully(fd_.get(), reinterpret_cast<const std::uint8_t*>(&record), sizeof record))
        throw PlatformError::posix(error);
    if (int error = writeFully(fd_.get(), packet.data, std::size_t(packet.size)))
        throw PlatformError::posix(error);
    // Counted only after both writes succeeded: readers go by the count, so they stop before a
    // record that was cut short.
    ++count_;
}

namespace {

// A spool's records and their bytes in order, read a block at a time: the first `count`
// records, whatever is appended meanwhile.
class SpoolCursor {
public:
    SpoolCursor(int fd, std::uint64_t count) : fd_(fd), count_(count) {}

    std::uint64_t count() const { return count_; }

    // The next record and its bytes (valid until the next call); false after the last.
    bool next(SpoolRecord& record, std::span<const std::uint8_t>& bytes)
    {
        if (taken_ == count_)
            return false;
        // Copied out before the packet's bytes are taken, because that second call may move or
        // refill the buffer.
        std::memcpy(&record, take(sizeof record), sizeof record);
        if (record.size < 0)
            throw PlatformError::ffmpeg(AVERROR_INVALIDDATA);
        bytes = {take(std::size_t(record.size)), std::size_t(record.size)};
        ++taken_;
        return true;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;

    // The next `bytes` of the file, valid until the next call.
    const std::uint8_t* take(std::size_t bytes)
    {
        // When the buffer holds too little, the unread rest moves to the front and the space
        // behind it is filled from the file. With 1048576 bytes held, 1048000 used and 1000
        // wanted, 576 bytes move and reading goes on behind them. The buffer grows only for a
        // packet larger than itself. Reading may run short at the end of the file, which is an
        // error only if the wanted bytes are not there.
        if (used_ + bytes > held_) {
            std::memmove(buffer_.data(), buffer_.data() + used_, held_ - used_);
            held_ -= used_;
            used_ = 0;
            buffer_.resize(std::max(buffer_.size(), bytes));
            int error = 0;
            const std::size_t read = readFullyAt(fd_, buffer_.data() + held_, buffer_.size() - held_, offset_, &error);
            offset_ += read;
            held_ += read;
            if (held_ < bytes)
                throw PlatformError::posix(error != 0 ? error : EIO);
        }
        const std::uint8_t* at = buffer_.data() + used_;
        used_ += bytes;
        return at;
    }

    const int fd_;
    const std::uint64_t count_;
    std::uint64_t taken_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kBlock);
    std::size_t used_ = 0;
    std::size_t held_ = 0;
    std::uint64_t offset_ = 0;
};

// Hands out the cursor's own memory without a copy, so a sample must be used before the next one
// is asked for. Asking for more than count() samples throws.
class SpoolSamples final : public SampleReader {
public:
    SpoolSamples(int fd, std::uint64_t count) : cursor_(fd, count) {}

    std::uint64_t count() const override { return cursor_.count(); }

    Sample next() override
    {
        owner_.assertOnOwnerThread("SpoolSamples");
        SpoolRecord record{};
        std::span<const std::uint8_t> bytes;
        if (!cursor_.next(record, bytes))
            throw PlatformError::ffmpeg(AVERROR_BUG);
        return bytes;
    }

private:
    SpoolCursor cursor_;
};

} // namespace

std::unique_ptr<SampleReader> PacketSpool::samples() const
{
    return std::make_unique<SpoolSamples>(fd_.get(), count_);
}

namespace {

// Rebuilds packets that own their bytes and so outlive the next call, unlike the spans of
// SpoolSamples.
class SpoolReplay final : public PacketSpool::Replay {
public:
    SpoolReplay(int fd, std::uint64_t count) : cursor_(fd, count) {}

    Packet next() override
    {
        SpoolRecord record{};
        std::span<const std::uint8_t> bytes;
        if (!cursor_.next(record, bytes))
            return nullptr;
        Packet packet = allocatePacket();
        if (int error = av_new_packet(packet.get(), record.size); error < 0)
            throw PlatformError::ffmpeg(error);
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->pts = record.pts;
        packet->dts = record.dts;
        packet->duration = record.duration;
        packet->flags = record.flags;
        return packet;
    }

private:
    SpoolCursor cursor_;
};

} // namespace

std::unique_ptr<PacketSpool::Replay> PacketSpool::replay() const
{
    return std::make_unique<SpoolReplay>(fd_.get(), count_);
}

PrecodedTrack::PrecodedTrack(std::vector<std::filesystem::path> files, std::unique_ptr<AudioTrackEncoder> encoder,
                             std::unique_ptr<PacketSpool> spool)
    : files(std::move(files)), encoder(std::move(encoder)), spool(std::move(spool))
{
}

PrecodedTrack::~PrecodedTrack() = default;

AudioPrecoding::AudioPrecoding(const std::vector<std::filesystem::path>& files) : files_(files)
{
    std::vector<std::vector<std::filesystem::path>> tracks;
    // Files a and b give three tracks: the mix of both, then a, then b. A single file gives just
    // one, as its mix would be the same.
    if (files.size() > 1)
        tracks.push_back(files);
    for (const auto& file : files)
        tracks.push_back({file});
    for (auto& track : tracks) {
        std::vector<std::unique_ptr<SampleSource>> sources;
        for (const auto& file : track)
            sources.push_back(std::make_unique<GrowingWave>(file));
        auto encoder = std::make_unique<AudioTrackEncoder>(std::move(sources));
        auto spool = std::make_unique<PacketSpool>(track.front().parent_path());
        tracks_.push_back(std::make_unique<PrecodedTrack>(std::move(track), std::move(encoder), std::move(spool)));
    }
    // Started last, since the thread uses tracks_ without a lock and the list must be complete by
    // then.
    thread_ = std::thread([this] { run(); });
}

AudioPrecoding::~AudioPrecoding()
{
    stop();
}

// Only ever raises the limit: a smaller or equal `end` changes nothing. A failed exchange reloads
// `known`, so if another caller has meanwhile stored a higher value, the loop ends and keeps it.
void AudioPrecoding::movieReaches(MediaTime end)
{
    const std::int64_t frames = unitsBefore(end, AudioTrackEncoder::kSampleRate);
    std::int64_t known = movieFrames_.load();
    while (frames > known && !movieFrames_.compare_exchange_weak(known, frames)) {
    }
}

void AudioPrecoding::stop()
{
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    joinOrDetach(thread_);
}

// The list must match in order as well as content. Null also comes back when the track failed or
// one of its files was replaced since it was read. A track given away leaves a null entry behind,
// which later calls pass over.
std::unique_ptr<PrecodedTrack> AudioPrecoding::take(const std::vector<std::filesystem::path>& files)
{
    stop();
    for (auto& track : tracks_) {
        if (!track || track->failed || track->files != files)
            continue;
        for (auto& source : track->encoder->sources())
            if (!static_cast<GrowingWave&>(*source).stillTheFile())
                return nullptr;
        return std::move(track);
    }
    return nullptr;
}

void AudioPrecoding::run()
{
    // Behind the video, which cannot wait: what is not encoded now is at the finish.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    for (;;) {
        {
            UniqueMutexLock lock(mutex_);
            // True means stopping, false that the interval passed. The lock is let go before the
            // encoding starts, so stop() need not wait for a whole pass to set the flag.
            if (changed_.wait_for(lock, kPollInterval, [&] { return stopping_.load(); }))
                return;
        }
        advance();
    }
}

void AudioPrecoding::advance()
{
    const std::int64_t movie = movieFrames_.load();
    std::int64_t encoded = INT64_MAX;
    for (auto& track : tracks_) {
        if (track->failed)
            continue;
        std::vector<std::int64_t> available;
        // A file may be ahead of the movie or behind it: with the movie at 96000 frames, a file of
        // 120000 offers 96000 and one of 90000 offers 90000. The cast relies on the constructor
        // giving the encoders no other kind of source.
        for (auto& source : track->encoder->sources())
            available.push_back(std::min(movie, static_cast<GrowingWave&>(*source).frames()));
        try {
            track->encoder->encodeAhead(
                available, [&](Packet packet) { track->spool->append(*packet); }, stopping_);
        } catch (const PlatformError& error) {
            // The export encodes this track from its files instead.
            track->failed = true;
            diagnose("audio encoding while recording stopped: " + error.description());
        } catch (const std::bad_alloc&) {
            track->failed = true;
        }
        encoded = std::min(encoded, track->failed ? 0 : track->encoder->sampleCount());
        // Leaves encoded_ at its last value, as the tracks not yet visited in this pass are
        // missing from the minimum.
        if (stopping_)
            return;
    }
    encoded_ = encoded;
}

} // namespace media::exporting

namespace media {

std::unique_ptr<AudioPrecoder> makeAudioPrecoder(const std::vector<std::filesystem::path>& files)
{
    // Null means there is no encoding ahead: no files, no AAC encoder, or a spool or thread that
    // could not be made.
    if (files.empty() || !avcodec_find_encoder_by_name("aac"))
        return nullptr;
    // Without it the export encodes every track at the finish, as it can.
    try {
        return std::make_unique<exporting::AudioPrecoding>(files);
    } catch (const PlatformError& error) {
        diagnose("no audio encoding while recording: " + error.description());
    } catch (const std::system_error& error) {
        diagnose(std::string("no audio encoding while recording: ") + error.what());
    }
    return nullptr;
}

} // namespace media
