#pragma once

// Encoding, drawing and export: the H.264 writer, pixel buffers, the slide renderer, and
// the composition and export of the final movie. One real back end (FFmpeg with libx264,
// libswresample) serves every program; only capture has a fake.

#include "media/linux/ffmpeg_owners.h"
#include "media/media_time.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace media {

class PixelImage;

// Settings of the H.264 video track.
struct VideoSettings {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;                 // nominal rate: rate-control hint and key-frame spacing
    std::int64_t averageBitRate = 0;      // bits per second
    std::int64_t maxKeyFrameInterval = 0; // frames
    // The ISO 639-2 language of the recording's sound, kept in the file's video track (an MP4
    // track header holds one) for a recovery, whose audio tracks then carry it; "und": none.
    std::string language = "und";
};

// One picture in the encoder's format (yuv420p, BT.709, limited range), lent by the writer's
// pool. Move-only; destroying it gives the memory back to the pool.
class PixelBuffer {
public:
    PixelBuffer() = default;
    explicit PixelBuffer(AVFrame* frame) : frame_(frame) {}

    AVFrame* frame() const { return frame_.get(); }
    AVFrame* release() { return frame_.release(); }
    // Another reference to the same picture, for reading; empty when this one is (or on
    // allocation failure). The memory goes back to the pool when every reference is gone.
    PixelBuffer reference() const;
    // Copies rows [firstRow, firstRow + rowCount) of every plane from `from`, a picture of the
    // same size; both even.
    void copyRows(const PixelBuffer& from, int firstRow, int rowCount);
    // Plane `index` (0 Y, 1 Cb, 2 Cr) and its row stride in bytes; null and 0 when empty.
    std::uint8_t* plane(int index) const;
    int bytesPerRow(int index) const;
    explicit operator bool() const { return frame_ != nullptr; }

private:
    ffmpeg::Frame frame_;
};

class PixelBufferPool {
public:
    virtual ~PixelBufferPool() = default;
    // A buffer of the writer's frame size, or an empty one when none can be allocated.
    virtual PixelBuffer createPixelBuffer() = 0;
};

// Draws slides into pixel buffers. One per recording, used on the control thread.
class RenderContext {
public:
    virtual ~RenderContext() = default;
    // Converts one RGBA slide (rows top first, stride width × 4, sRGB) into `into` with the
    // BT.709 matrix in a single pass; no other frame-sized buffer is used.
    void render(const std::uint8_t* rgba, PixelBuffer& into) { render(rgba, nullptr, into); }
    // The same, with the camera picture (BGRA), when there is one, laid over the slide in
    // the top-right box of the overlay rule (media/overlay.h) in the same pass.
    virtual void render(const std::uint8_t* rgba, const PixelImage* camera, PixelBuffer& into) = 0;
    // The same for rows [firstRow, firstRow + rowCount) alone, `rgba` pointing at row
    // firstRow; both even. Converting a frame part by part as it arrives keeps each part in
    // the cache between reading and converting it. A chroma row is filtered from the eight
    // rows around its two, so the last few of a part wait for the next part, or for
    // finishRows. The result is the whole render's, byte for byte, whatever the parts, as long
    // as each part gets the same camera picture; parts left out must be copied from the
    // previous picture this context drew (PixelBuffer::copyRows) before finishRows.
    virtual void renderRows(const std::uint8_t* rgba, int firstRow, int rowCount, const PixelImage* camera,
                            PixelBuffer& into) = 0;
    // After the last part of a picture that did not end at the frame's last row: the chroma
    // rows still waiting.
    virtual void finishRows(PixelBuffer& into) = 0;
};

std::unique_ptr<RenderContext> makeRenderContext(int width, int height);

enum class WriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

// Writes one H.264 video track into an MP4 file. Driven from one thread (the recorder's
// control thread); encoding and writing run on the writer's own thread behind a bounded
// queue, so converting the next frame overlaps encoding the previous ones.
class VideoWriter {
public:
    virtual ~VideoWriter() = default;

    // Whether a video track with these settings can be encoded (libx264 is present and takes them).
    virtual bool canAddInput(const VideoSettings& settings) = 0;
    virtual void addInput(const VideoSettings& settings) = 0;
    // Creates the file (never over an existing one), opens the encoder, writes the header.
    // false: status() is failed and error() says why.
    virtual bool startWriting() = 0;

    virtual WriterStatus status() const = 0;
    virtual std::optional<std::string> error() const = 0;

    // The queue in front of the encoder has room for another frame.
    virtual bool isReadyForMoreMediaData() const = 0;
    // Pictures the encoder has taken so far, repeats of a long-held picture included: what
    // shows that a writer whose queue stays full is still making progress.
    virtual std::uint64_t picturesEncoded() const = 0;
    // Bytes of the finished file written so far while finishing: what shows that the rewrite
    // of a long recording is still making progress.
    virtual std::uint64_t finishProgress() const = 0;
    // Buffers for append; null when the writer is not writing.
    virtual PixelBufferPool* pixelBufferPool() = 0;
    // Queues a frame shown from `presentationMicros` (µs on the movie's timeline, which starts
    // at zero; the timestamp is kept exactly). false when the writer cannot take it.
    virtual bool append(PixelBuffer buffer, std::uint64_t presentationMicros) = 0;
    // A frame equal to the last one appended arrived, shown from `presentationMicros` (after
    // every timestamp so far): nothing is encoded, the last picture simply stays on screen.
    // While the writer waits for the next picture it notes in the file, about twice a second
    // of the recording's time, until when the picture has been held (one frame interval past
    // the latest such frame), so that a killed recording keeps it (media/video_recovery.h).
    // false when the writer cannot take it.
    virtual bool hold(std::uint64_t presentationMicros) = 0;

    // The track ends at `end`: the last frame is shown until then.
    virtual void endSession(MediaTime end) = 0;
    // While writing, the file is a fragmented MP4 whose fragments reach the file (and, within
    // about a second, the disk) as they are cut, so that a killed recording leaves a readable
    // prefix.
    //
    // Drains the queue and the encoder, writes the last fragment, then rewrites the file as a
    // plain MP4 (one index at the end, no fragments) that replaces it once complete; `completion`
    // then runs once on another thread, whatever the outcome (status() tells).
    virtual void finishWriting(std::function<void()> completion) = 0;
    // The same without the rewrite: the file stays fragmented and whole, for a recording that
    // failed elsewhere and is kept for recovery.
    virtual void finishFragments(std::function<void()> completion) = 0;
    // Stops the encoder and deletes the partial file (also after a failure).
    virtual void cancelWriting() = 0;
};

// Fails with a PlatformError when a file already exists at `url`.
std::unique_ptr<VideoWriter> makeVideoWriter(const std::filesystem::path& url);

// A media file opened for reading (the intermediate video, a WAV file). An unreadable file
// is an asset without tracks.
class Asset {
public:
    virtual ~Asset() = default;
    virtual const std::filesystem::path& url() const = 0;
    virtual int videoTrackCount() const = 0;
    virtual int audioTrackCount() const = 0;
    virtual MediaTime duration() const = 0;
};

std::unique_ptr<Asset> openAsset(const std::filesystem::path& url);

// The video writer's file as far as a recording that was not finished left it whole
// (media/video_recovery.h): an asset that reads only the whole part, its frames and where they
// end. A finished file is whole. nullopt when no whole frame can be read.
struct RecoveredVideo {
    std::unique_ptr<Asset> asset;
    std::uint64_t frames = 0;
    MediaTime end;
    std::string language = "und"; // the writer's VideoSettings::language
};
std::optional<RecoveredVideo> openRecoveredVideo(const std::filesystem::path& url);

// How a player lists an audio track: the name in its track menu, and the language as an
// ISO 639-2 code ("und": not known).
struct TrackLabel {
    std::string name;
    std::string language = "und";
};

// The tracks of the final movie: one video track, then audio tracks, all from time zero.
// With several audio tracks the movie's first audio track mixes them all.
class Composition {
public:
    virtual ~Composition() = default;
    // Takes the first video (audio) track of `asset` from zero for `duration`. Fails with a
    // PlatformError when the range cannot be taken.
    virtual void insertVideo(const Asset& asset, MediaTime duration) = 0;
    virtual void insertAudio(const Asset& asset, MediaTime duration, const TrackLabel& label) = 0;
    // How the mix of several audio tracks is listed.
    virtual void setMixLabel(const TrackLabel& label) = 0;
};

std::unique_ptr<Composition> makeComposition();

enum class ExportStatus { unknown = 0, waiting = 1, exporting = 2, completed = 3, failed = 4, cancelled = 5 };

// Writes a composition as an MP4 movie: the video copied, never re-encoded; each audio
// track as AAC-LC 48 kHz stereo; the index (`moov`) at the front.
class ExportSession {
public:
    virtual ~ExportSession() = default;
    virtual void setOutput(const std::filesystem::path& url) = 0;
    // Runs the export on its own thread; `completion` runs once when it ends.
    virtual void exportAsynchronously(std::function<void()> completion) = 0;
    virtual ExportStatus status() const = 0;
    virtual std::optional<std::string> error() const = 0;
    virtual void cancelExport() = 0;
    // Grows while the export works (packets muxed, blocks written): an export of hours of
    // audio takes minutes, and a caller's deadline can restart while this grows. Any thread.
    virtual std::uint64_t progress() const = 0;
};

// Encodes the audio tracks of a recording's movie while the recording's WAV files grow (they
// only grow forward), so that the export at the finish has only the last seconds left to
// encode. Encodes on a thread of its own, at a lower priority than the video.
class AudioPrecoder {
public:
    virtual ~AudioPrecoder() = default;
    // The movie lasts at least until `end`: the sound before it belongs to the movie. Any thread.
    virtual void movieReaches(MediaTime end) = 0;
    // How far every track has been encoded so far, on the movie's timeline. Any thread.
    virtual MediaTime encodedUntil() const = 0;
};

// For the WAV writer's files (16-bit stereo at 48 kHz after a 44-byte header), in the movie's
// order; they need not exist yet. null when there is nothing to encode or no AAC encoder.
std::unique_ptr<AudioPrecoder> makeAudioPrecoder(const std::vector<std::filesystem::path>& files);

// null when the composition cannot be exported (no AAC encoder). An audio track whose files
// `precoded` (made for the same files) encoded ahead continues from there; the movie is the
// same, byte for byte.
std::unique_ptr<ExportSession> makeExportSession(const Composition& composition, AudioPrecoder* precoded = nullptr);

} // namespace media
