#pragma once

#include "media/capture.h"
#include "media/owner_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

class NarrationAligner;
class WaveFile;

// Narration from a microphone into "microphone.wav": what is captured while recording is
// placed on the recording's timeline by its capture time, anchored to the frames, so it stays
// with the picture; what is captured while paused is not kept.
// Created, driven and released on the control thread; everything it changes (the flags,
// the stored failure, the aligner, the file) changes on its own serial queue, where buffers
// arrive.
class Microphone final : public media::AudioDataOutputDelegate {
public:
    // Creates the file, picks the device, checks access and starts capturing (not yet
    // recording). Fails with the errors of those steps or "Microphone capture is unavailable".
    static std::unique_ptr<Microphone> create(const std::filesystem::path& location,
                                              const std::optional<std::string>& device);
    ~Microphone() override;

    // Starts keeping samples. Fails with the stored capture failure, or with "Microphone
    // recording is already closed".
    void record();
    // The frame at `timestamp` µs is shown at `hostTime` (the capture platform's clock), read
    // as it arrived (`onTime`) or after waiting to be read: the first frame after record()
    // places the samples kept since then and after, at once when on time, else once a frame on
    // time or a second of sound has shown where it was (see NarrationAligner). true once placed:
    // later frames until the next pause change nothing.
    bool anchor(std::uint64_t timestamp, std::chrono::nanoseconds hostTime, bool onTime);
    void pause();
    // Stops capturing and finishes the file. Fails with the stored failure, "The selected
    // microphone did not provide audio", or the file's error.
    void stop();
    // Stops capturing and closes the file without its header.
    void cancel();

    const std::filesystem::path& url() const;

    void captureOutput(const media::AudioSampleBuffer& sample) override;

private:
    explicit Microphone(const std::filesystem::path& location);
    void append(const media::AudioSampleBuffer& sample);
    void keepFailure(const std::function<void()>& work);
    void stopCapture();
    void awaitCaptureOf(std::chrono::nanoseconds hostTime) const;

    media::OwnerThread owner_; // the control thread
    std::unique_ptr<media::CaptureSession> session_;
    std::shared_ptr<media::AudioDataOutput> output_;
    std::unique_ptr<WaveFile> wave_;                  // used on queue_ only once capture runs
    std::unique_ptr<NarrationAligner> aligner_;       // queue_ only; writes into wave_
    std::exception_ptr failure_;                      // queue_ only
    bool recording_ = false;                          // queue_ only
    bool closed_ = false;                             // queue_ only
    std::optional<std::chrono::nanoseconds> pausedAt_; // queue_ only: a pause waiting for its sound
    std::optional<std::chrono::nanoseconds> recordingFrom_; // queue_ only: the last record's moment
    // Where the sound delivered so far ends on the host clock (ns); written on queue_.
    std::atomic<std::int64_t> capturedUntil_{0};
    media::SerialQueue queue_{"org.pellori.recorder.microphone"}; // last: goes first

    // Tests reach the WAV writer to place it near its two-hour end without writing it.
    friend struct MicrophoneTestAccess;
};

} // namespace recorder
