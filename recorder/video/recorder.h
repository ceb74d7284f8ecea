#pragma once

#include "media/digest.h"
#include "media/encoding.h"
#include "media/owner_thread.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace recorder {

class Camera;
class Microphone;
class WaveFile;

// A frame's payload as it arrives on the control stream, read in parts, in order.
class FramePayload {
public:
    virtual ~FramePayload() = default;
    virtual std::uint64_t size() const = 0;
    // The next `bytes` of the payload (at most what is left), valid until the next call.
    virtual std::span<const std::uint8_t> next(std::size_t bytes) = 0;
};

// One recording session, built from the configuration and kept until the process exits.
// Owned and used by the control thread only; the camera and the microphone deliver on
// their own queues and guard what they share themselves.
class Recorder {
public:
    // Validates the configuration, starts the H.264 writer on "video.mp4" in the movie's
    // folder, then opens presentation audio, microphone and camera as configured.
    static std::unique_ptr<Recorder> create(const nlohmann::json& configuration);
    // Teardown: microphone cancelled, camera stopped, an unfinished writer cancelled.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Appends one slide frame (RGBA, width × height × 4 bytes) shown from `at` µs. A valid
    // frame is converted part by part as its payload is read; an invalid one is read whole
    // before it fails, like any other packet. A frame that shows what the previous one showed
    // (the same slide pixels and the same camera picture) is not converted or encoded: the
    // previous picture stays on screen, and the movie shows the same pictures at the same times.
    // Of a frame that changed, the parts of the slide that did not (outside the camera box when
    // the camera picture is new) are copied from the previous picture instead of converted.
    // `arrived`: when the frame arrived, if the reader knows (it waited for it, or for the
    // packets sent with it); it then shows the microphone exactly where the timeline is (see
    // Microphone::anchor).
    void frame(FramePayload& payload, std::uint64_t at, std::optional<std::chrono::nanoseconds> arrived = {});
    // Whether the next frame's arrival matters: the narration of this run is not yet placed.
    bool placingNarration() const { return microphone_ && !narrationAnchored_; }
    void pause();
    void resume();
    // Ends the recording and writes the movie; reports "finalizing" and "ready".
    void stop();
    // After a failure past the first frame that is not a cancel: finishes the working files as
    // far as they can be (the video's last fragment, the WAV headers) and moves them together
    // into a recovery folder beside the output ("talk.mp4.recovery-20261216T101500Z"), from
    // which `--recover` builds the movie, so that the output's folder is left as a failed
    // recording leaves it. Never fails: what cannot be done stays as it is.
    void keepForRecovery() noexcept;

    // The presentation-audio file, when configured.
    WaveFile* wave() const { return wave_.get(); }

    std::uint64_t frames() const { return frames_; }
    std::uint64_t timestamp() const { return timestamp_; }
    // The video's end E: the last frame is shown for one frame interval, exactly.
    media::MediaTime end() const { return media::add(media::MediaTime::micros(timestamp_), {1, fps_}); }

private:
    Recorder() = default;
    void waitForEncoder();
    media::PixelBuffer newPicture();
    media::PixelBuffer drawChanges(FramePayload& payload, const media::PixelImage* camera);
    bool underCamera(int row, int rows) const;

    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t fps_ = 0;
    std::filesystem::path destination_;
    std::string language_ = "und";  // of the movie's audio tracks, ISO 639-2
    std::filesystem::path videoURL_;
    std::unique_ptr<media::VideoWriter> writer_;
    std::unique_ptr<media::RenderContext> context_;
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<Microphone> microphone_;
    std::unique_ptr<WaveFile> wave_;
    std::unique_ptr<media::AudioPrecoder> precoder_; // the movie's AAC, encoded as the WAVs grow
    // What the last picture encoded was made of: a fingerprint of each part of its slide, the
    // camera picture laid over it, and (read only) the picture itself, whose rows a frame that
    // begins like it takes instead of converting them again.
    std::vector<media::Digest> partDigests_;
    std::shared_ptr<const media::PixelImage> shownCamera_;
    media::PixelBuffer shown_;
    std::uint64_t frames_ = 0;
    std::uint64_t timestamp_ = 0;
    bool paused_ = false;
    bool narrationAnchored_ = false; // the microphone knows where this run's frames are on its clock
    bool kept_ = false;              // keepForRecovery ran: the teardown leaves the video alone
    media::OwnerThread owner_;       // the control thread
};

// The working files a recording writes into its output's folder, under these names; `--recover`
// reads them there.
inline constexpr const char* kVideoFile = "video.mp4";
inline constexpr const char* kPresentationFile = "presentation.wav";
inline constexpr const char* kNarrationFile = "microphone.wav";

// Whether anything is at `path`, a dangling link included: the recorder never writes over an
// entry. Fails with the platform's error when the path cannot be looked up (too long, through
// a file, a folder that may not be searched).
bool entryExists(const std::filesystem::path& path);

// The H.264 settings of a recording: average bit rate width × height × 8 within
// 2,000,000 and 24,000,000, key frames at most two seconds apart.
media::VideoSettings videoSettings(std::int64_t width, std::int64_t height, std::int64_t fps);

} // namespace recorder
