#pragma once

// The movie's audio tracks encoded while a recording's WAV files grow (media/encoding.h,
// AudioPrecoder), and what the export takes from them.

#include "media/linux/export_internal.h"
#include "media/mutex.h"
#include "media/unique_fd.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace media::exporting {

// Encoded packets kept in a file without a name until the export takes them. One thread at a time.
class PacketSpool {
public:
    // Throws the POSIX error when no file can be made in `folder`.
    explicit PacketSpool(const std::filesystem::path& folder);
    ~PacketSpool();
    PacketSpool(const PacketSpool&) = delete;
    PacketSpool& operator=(const PacketSpool&) = delete;

    // Throws PlatformError; a packet with side data is refused.
    void append(const AVPacket& packet);
    // Every packet appended so far, in order, one a call; null after the last. Packets may be
    // appended once the last one was taken; they are not handed out.
    class Replay {
    public:
        virtual ~Replay() = default;
        virtual Packet next() = 0;
    };
    std::unique_ptr<Replay> replay() const;
    std::uint64_t count() const { return count_; }
    // The packets' bytes, in order, for as long as the spool lives; no packet is appended meanwhile.
    std::unique_ptr<SampleReader> samples() const;

private:
    UniqueFd fd_;
    std::uint64_t count_ = 0;
};

// One audio track of the movie encoded ahead: its files, its encoder part way through them, and
// the packets encoded so far.
struct PrecodedTrack {
    PrecodedTrack(std::vector<std::filesystem::path> files, std::unique_ptr<AudioTrackEncoder> encoder,
                  std::unique_ptr<PacketSpool> spool);
    ~PrecodedTrack();
    std::vector<std::filesystem::path> files;
    std::unique_ptr<AudioTrackEncoder> encoder;
    std::unique_ptr<PacketSpool> spool;
    bool failed = false; // the export encodes the track from its files
};

// The back end's AudioPrecoder: the tracks a movie of these files has (their mix when there are
// several, then each), encoded on a thread of its own as far as the files and the movie reach.
class AudioPrecoding final : public AudioPrecoder {
public:
    explicit AudioPrecoding(const std::vector<std::filesystem::path>& files);
    ~AudioPrecoding() override;

    void movieReaches(MediaTime end) override;
    MediaTime encodedUntil() const override { return {encoded_.load(), AudioTrackEncoder::kSampleRate}; }
    // Stops encoding ahead and gives the track of exactly these files, or null.
    std::unique_ptr<PrecodedTrack> take(const std::vector<std::filesystem::path>& files);

private:
    void run();
    void advance();
    void stop();

    const std::vector<std::filesystem::path> files_;
    std::vector<std::unique_ptr<PrecodedTrack>> tracks_; // the thread's until it is stopped
    std::atomic<std::int64_t> movieFrames_ = 0;          // at 48 kHz
    std::atomic<std::int64_t> encoded_ = 0;              // at 48 kHz, by every track
    // Held while stopping_ is set, so that the thread's wait, which checks it under the mutex,
    // cannot miss the change; the encoding in hand reads it between frames and ends at the
    // next one.
    Mutex mutex_;
    ConditionVariable changed_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

} // namespace media::exporting
