#pragma once

#include "media/capture.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace recorder {

class WaveFile;

// Narration from a microphone into "microphone.wav": buffers are appended back to back
// while recording, so the file holds exactly what was captured while recording.
// Created, driven and released on the control thread; everything it changes (the flags,
// the stored failure, the file) changes on its own serial queue, where buffers arrive.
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
    void stopCapture();

    std::unique_ptr<media::CaptureSession> session_;
    std::shared_ptr<media::AudioDataOutput> output_;
    std::unique_ptr<WaveFile> wave_;                  // used on queue_ only once capture runs
    std::exception_ptr failure_;                      // queue_ only
    bool recording_ = false;                          // queue_ only
    bool closed_ = false;                             // queue_ only
    media::SerialQueue queue_{"org.pellori.recorder.microphone"}; // last: goes first
};

} // namespace recorder
