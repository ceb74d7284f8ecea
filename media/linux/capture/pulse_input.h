#pragma once

#include "media/capture_backend.h"
#include "media/linux/capture/pulse_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace media {

// An opened microphone: while the session runs, a record stream on its source, delivered to
// the session's audio output in buffers of 20 ms. Started and stopped on the session's
// thread; the stream's callbacks run on the client's main loop thread.
class PulseInput final : public StreamingInput {
public:
    PulseInput(std::shared_ptr<PulseClient> client, std::shared_ptr<CaptureDevice> device);
    ~PulseInput() override;

    const CaptureDevice& device() const override { return *device_; }
    void start(SessionPreset preset, BasicVideoDataOutput* video, BasicAudioDataOutput* audio,
               std::function<void(const std::optional<std::string>&)> failed) override;
    void stop() override;

private:
    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t length, void* self);
    std::chrono::nanoseconds captureTime(pa_stream* stream, std::size_t length) const;
    void collect(const std::uint8_t* bytes, std::size_t length, std::chrono::nanoseconds captured)
        REQUIRES(pulseLoopLock);
    std::chrono::nanoseconds durationOf(std::size_t bytes) const REQUIRES(pulseLoopLock);
    void deliver(const std::uint8_t* bytes, std::size_t length, std::chrono::nanoseconds captured)
        REQUIRES(pulseLoopLock);
    void reportFailure(int error) REQUIRES(pulseLoopLock);

    const std::shared_ptr<PulseClient> client_;
    const std::shared_ptr<CaptureDevice> device_;
    pa_threaded_mainloop* loop_ = nullptr;  // the client's; set by start
    PulseStreamPtr stream_ GUARDED_BY(pulseLoopLock);
    BasicAudioDataOutput* output_ GUARDED_BY(pulseLoopLock) = nullptr;
    AudioStreamDescription description_ GUARDED_BY(pulseLoopLock);
    std::size_t fragmentBytes_ GUARDED_BY(pulseLoopLock) = 0;
    std::vector<std::uint8_t> pending_ GUARDED_BY(pulseLoopLock); // less than a fragment
    std::chrono::nanoseconds pendingCaptured_ GUARDED_BY(pulseLoopLock){0}; // when pending_'s first byte was captured
    std::function<void(const std::optional<std::string>&)> failed_ GUARDED_BY(pulseLoopLock);
    bool reported_ GUARDED_BY(pulseLoopLock) = false;
    // Posts the failure: the session's handler may stop the session, which must not happen
    // on the main loop's thread. Started under the main loop's lock, joined by stop.
    std::thread reporter_;
};

} // namespace media
