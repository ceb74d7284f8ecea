#pragma once

// Pieces of the movie export shared by media/linux/export_*.cpp. FFmpeg's types are only
// declared here; their headers stay in the sources.

#include "media/encoding.h"
#include "media/linux/ffmpeg_owners.h"
#include "media/mutex.h"
#include "media/media_time.h"
#include "media/owner_thread.h"
#include "media/platform_error.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace media {
class PeakLimiter;
}

namespace media::exporting {

// A demuxer context that may read through the prefix reader of openInput, which goes with it.
using FormatInput = ffmpeg::CustomInput;
using ffmpeg::CodecContext;
using ffmpeg::Frame;
using ffmpeg::Packet;

// All of a file.
inline constexpr std::uint64_t kWholeFile = UINT64_MAX;

// Opens `url` for demuxing, reading no further than its first `readable` bytes; throws the
// FFmpeg error naming `url`. A file whose first 44 bytes are zero is a WAV file the WAV writer
// did not finish: its samples after those 44 bytes are read as 16-bit stereo at 48 kHz.
//
// `placesOnly`: for reading where the packets are rather than what they hold, of an MP4 file
// (one that begins with an ftyp box; others open as without it). No parser looks at the
// packets (their flags are the container's; the input's flags have AVFMT_FLAG_NOPARSE), and
// once skipMediaData has been called the bytes of the file's top-level mdat boxes read as
// zeros, without a read from the disk.
FormatInput openInput(const std::filesystem::path& url, std::uint64_t readable = kWholeFile, bool placesOnly = false);
// See openInput; nothing for an input opened otherwise, or a file that is not a series of boxes.
void skipMediaData(AVFormatContext& input);
// Index of the first stream of `type` (an AVMediaType), or -1.
int firstStream(const AVFormatContext& input, int type);

Packet allocatePacket();

// `time` in units of 1/`rate`, rounded to the nearest unit.
std::int64_t unitsAt(MediaTime time, std::int64_t rate);
// The whole units of 1/`rate` before `time` (rounded down, never below 0): the samples an
// audio track cut at `time` keeps, so that it never outlasts the cut.
std::int64_t unitsBefore(MediaTime time, std::int64_t rate);

// One track's part of the movie: the first track of its kind in `url`, from zero for `duration`.
struct TrackRange {
    std::filesystem::path url;
    MediaTime duration;
    TrackLabel label;                    // audio only
    std::uint64_t readable = kWholeFile; // the bytes of the file that may be read
};

// What makeComposition builds: at most one video range, then the audio ranges in order.
struct MovieLayout {
    std::optional<TrackRange> video;
    std::vector<TrackRange> audio;
    TrackLabel mix;  // the first audio track's, when there are several ranges
};

// The Composition of this back end. Used on one thread (the recorder's control thread).
class LayoutComposition final : public Composition {
public:
    void insertVideo(const Asset& asset, MediaTime duration) override;
    void insertAudio(const Asset& asset, MediaTime duration, const TrackLabel& label) override;
    void setMixLabel(const TrackLabel& label) override
    {
        owner_.assertOnOwnerThread("LayoutComposition");
        layout_.mix = label;
    }
    const MovieLayout& layout() const { return layout_; }

private:
    MovieLayout layout_;
    OwnerThread owner_;
};

// Packets of one audio track on their way from its encoder thread to the muxer. Any thread.
// Each side is woken once a batch (half the capacity) is there for it, not for every packet:
// a consumer that waits on an empty queue until the producer has a batch, and a producer that
// waits on a full one until the consumer has taken a batch, hand over tens of packets a wake
// instead of taking turns packet by packet.
class PacketQueue {
public:
    explicit PacketQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Producer: waits for room; false once the consumer cancelled.
    bool push(Packet packet);
    // Producer: no more packets; `error` when the track could not be encoded.
    void finish(std::optional<PlatformError> error = std::nullopt);
    // Consumer: the next packet, or null at the end; rethrows the producer's error.
    Packet pop();
    // Consumer: stop taking packets; a waiting producer returns.
    void cancel();

private:
    std::size_t batch() const { return (capacity_ + 1) / 2; }

    const std::size_t capacity_;
    Mutex mutex_;
    ConditionVariable filled_;  // a batch is there, or the end
    ConditionVariable emptied_; // a batch was taken, or cancelled
    std::deque<Packet> packets_ GUARDED_BY(mutex_);
    bool finished_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::optional<PlatformError> error_ GUARDED_BY(mutex_);
};

// Samples of one audio file as a track's part: from its start, up to a length.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Adds up to `count` frames to the channels; fewer only once the part has ended.
    virtual int addTo(float* left, float* right, int count) = 0;
    // Frames taken so far.
    std::int64_t taken() const { return taken_; }
    // The part ends `frames` frames from the file's start (never before what was taken).
    void setLength(std::int64_t frames) { remaining_ = std::max<std::int64_t>(0, frames - taken_); }

protected:
    std::int64_t taken_ = 0;
    std::int64_t remaining_ = INT64_MAX;
};

// One audio track of the movie, AAC-LC 48 kHz stereo: the sum of its sources' samples from
// time zero, clipped, or for several sources (the mix) limited below full scale. Used by one
// thread at a time: created, possibly run ahead on a recording's growing files (encodeAhead),
// then run to the end on its own thread (run); the export thread reads sampleCount() only after
// that thread has ended.
class AudioTrackEncoder {
public:
    // Opens the ranges' files (each cut at its range's duration) and the encoder; throws
    // PlatformError.
    explicit AudioTrackEncoder(const std::vector<TrackRange>& ranges);
    // The same over sources of any length, set later with SampleSource::setLength.
    explicit AudioTrackEncoder(std::vector<std::unique_ptr<SampleSource>> sources);
    ~AudioTrackEncoder();
    AudioTrackEncoder(const AudioTrackEncoder&) = delete;
    AudioTrackEncoder& operator=(const AudioTrackEncoder&) = delete;

    const AVCodecContext& codec() const { return *codec_; }
    // Encodes every sample into `queue` (time base 1/48,000), then finishes it.
    void run(PacketQueue& queue, const std::atomic<bool>& cancelled);
    // Encodes whole frames as long as source i still has `available[i]` frames past the next
    // frame's, and hands their packets to `sink`: what run then writes is what it would have
    // written without this. Returns early, between two frames, once `stop` is set (a backlog of
    // hours would otherwise hold the export that takes the track). Throws PlatformError.
    void encodeAhead(const std::vector<std::int64_t>& available, const std::function<void(Packet)>& sink,
                     const std::atomic<bool>& stop);
    std::vector<std::unique_ptr<SampleSource>>& sources() { return inputs_; }
    // Samples of the track, without the encoder's priming.
    std::int64_t sampleCount() const { return samples_; }

    static constexpr int kSampleRate = 48'000;

private:
    class Input;
    void open();
    void encode(PacketQueue& queue, const std::atomic<bool>& cancelled);
    // Sends the next frame to the encoder; false at the end of the track.
    bool sendFrame();
    // The track's next `count` frames; fewer only at its end.
    int read(float* left, float* right, int count);
    // The inputs' next `count` frames added up; fewer only once every input has ended.
    int sum(float* left, float* right, int count);
    bool drain(const std::function<bool(Packet)>& sink);

    std::vector<std::unique_ptr<SampleSource>> inputs_;
    std::unique_ptr<PeakLimiter> limiter_;   // a mix only
    std::size_t skipping_ = 0;               // the limiter's first frames, still to drop
    bool flushed_ = false;                   // the inputs ended and the limiter was emptied
    std::vector<float> limitedLeft_;         // limited frames not yet taken
    std::vector<float> limitedRight_;
    CodecContext codec_;
    Frame frame_;
    std::int64_t samples_ = 0;
};

// Times of one track in the finished movie: nothing until `start`, then the media from
// `mediaTime` for `duration`. `mediaTime` and `mediaDuration` are in the track's own time
// scale; `mediaDuration` runs from the first sample's presentation to the end, as the muxer
// counts it and as readers take the track's length.
struct TrackEdit {
    MediaTime start;
    MediaTime duration;
    std::int64_t mediaTime = 0;
    std::int64_t mediaDuration = 0;
    bool enabled = true;
    int alternateGroup = 0;
};

// Where the export's muxer writes. FFmpeg's MP4 muxer writes ftyp, the media data, then the
// index; moving the index in front afterwards (finishMovieFile) copies the media data once more.
// The export therefore muxes into an outline, which keeps the bytes in front of the media data
// and the index and only counts the rest; the samples are then copied where the index puts them
// (writeMediaData), or muxed again into the movie file with room for the rebuilt index after
// ftyp, the muxer's index kept aside. Used on the export thread.
class MovieOutput {
public:
    static std::unique_ptr<MovieOutput> outline() { return std::unique_ptr<MovieOutput>(new MovieOutput(-1, 0, 0)); }
    // Into `fd`, which must outlive it: the bytes from `headSize` on land `shift` bytes further.
    // With a shift of 0, the muxer's file as it writes it.
    static std::unique_ptr<MovieOutput> into(int fd, std::uint64_t headSize, std::uint64_t shift)
    {
        return std::unique_ptr<MovieOutput>(new MovieOutput(fd, headSize, shift));
    }
    MovieOutput(const MovieOutput&) = delete;
    MovieOutput& operator=(const MovieOutput&) = delete;

    AVIOContext* io() const { return io_.get(); }
    // Called once every packet is written (the interleaving queue flushed), before the trailer:
    // what the muxer writes from here on is its index, kept aside.
    void indexFollows();
    // Of an outline: what was written in the first 4 KiB (ftyp, the media data's box header).
    const std::vector<std::uint8_t>& head() const { return head_; }
    // The index, once written.
    const std::vector<std::uint8_t>& index() const { return index_; }
    // Where the index begins, the end of the media data.
    std::uint64_t dataEnd() const { return indexFrom_.value_or(size_); }

private:
    MovieOutput(int fd, std::uint64_t headSize, std::uint64_t shift);
    static int write(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    int place(const std::uint8_t* data, std::size_t size);

    OwnerThread owner_; // the export thread
    const int fd_; // -1: the outline
    const std::uint64_t headSize_;
    const std::uint64_t shift_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    std::optional<std::uint64_t> indexFrom_;
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> index_;
    ffmpeg::IoContext io_;
};

// Where the muxer put one sample in its file, and its size.
struct SamplePlace {
    std::uint64_t offset;
    std::uint32_t size;
};

// Every sample of each track (in trak order) of a muxer's index (moov), where the muxer put it;
// nullopt when a table is in a form not read here. Throws naming `subject` when malformed.
std::optional<std::vector<std::vector<SamplePlace>>> samplePlaces(const std::vector<std::uint8_t>& moov,
                                                                  const std::string& subject);

// Where a sample's bytes lie in an open file.
struct FilePlace {
    int fd;
    std::uint64_t position;
    std::uint32_t size;
};

// One track's samples in order. Used on the export thread: `next` asserts it.
class SampleReader {
public:
    // A sample: its bytes (valid until the next call), or where they lie in a file, for them to
    // be copied from there unread.
    using Sample = std::variant<std::span<const std::uint8_t>, FilePlace>;

    virtual ~SampleReader() = default;
    virtual std::uint64_t count() const = 0;
    // The next sample. Throws PlatformError.
    virtual Sample next() = 0;

protected:
    OwnerThread owner_;
};

// Where a sample's bytes are in its source file.
struct SourceSample {
    std::uint64_t position;
    std::uint32_t size;
};

// The samples at `samples` of the file at `path`, in order, as places in it. Throws naming the
// file when it cannot be opened.
std::unique_ptr<SampleReader> fileSamples(const std::filesystem::path& path, std::vector<SourceSample> samples);

// Writes the media data of the movie `outline` outlines into `fd`: each track's samples (from
// `readers`, in trak order) where the outline's index put them, and the bytes in front of the
// first sample from the outline's head, laid out as MovieOutput::into(fd, ftypSize, shift)
// would lay out the muxer's file; the ftyp box too. False, with nothing written, when the index
// does not place the readers' samples one after the other over the whole media data (the
// caller muxes again instead); false too once `cancelled`. `progress` grows with every block
// written. Throws naming `subject`.
bool writeMediaData(int fd, const MovieOutput& outline, std::uint64_t ftypSize, std::uint64_t shift,
                    const std::vector<std::vector<SamplePlace>>& places,
                    const std::vector<std::unique_ptr<SampleReader>>& readers, const std::atomic<bool>& cancelled,
                    std::atomic<std::uint64_t>& progress, const std::string& subject);

// A top-level box of a file: its type, where it begins, its size and its header's.
struct TopLevelBox {
    std::string type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t header;
};

// The top-level boxes of the first `size` bytes of the file open as `fd`. Throws naming
// `subject`: invalid data when those bytes are not whole boxes, a read's POSIX error.
std::vector<TopLevelBox> topLevelBoxes(int fd, std::uint64_t size, const std::string& subject);

// The size of the first box of `head` when it is an ftyp box; throws naming `subject` otherwise.
std::uint64_t fileTypeBoxSize(const std::vector<std::uint8_t>& head, const std::string& subject);

// The muxer's index (moov, as it writes it after the media data) rebuilt for the movie as
// finishMovieFile rebuilds it: to go right after ftyp, its chunk offsets counting its own size.
std::vector<std::uint8_t> frontIndex(const std::vector<std::uint8_t>& moov, std::int64_t movieTimescale,
                                     const std::vector<TrackEdit>& edits, const std::string& subject);

// Turns the muxer's output in the file open as `descriptor`, ftyp … mdat … moov, into ftyp
// moov … mdat: the movie's time scale becomes `movieTimescale`, each track (in order) gets its
// exact edit list, flags and alternate group from `edits`, and the index moves to the front so
// playback can start before the whole file has arrived. Throws PlatformError naming `subject`;
// stops early once `cancelled`. `progress` grows with every block moved.
void finishMovieFile(int descriptor, const std::string& subject, std::int64_t movieTimescale,
                     const std::vector<TrackEdit>& edits, const std::atomic<bool>& cancelled,
                     std::atomic<std::uint64_t>& progress);

} // namespace media::exporting
