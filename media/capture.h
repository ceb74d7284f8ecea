#pragma once

// Capture services: authorisation, device discovery, capture sessions with video and audio
// data outputs, and the sample buffers they deliver. Back ends: V4L2 cameras and PulseAudio
// microphones (media/linux/), and the scripted fake of the test programs (media/fake/).
// Each program has one factory, `capturePlatform()`, that picks the back end.

#include "media/serial_queue.h"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace media {

enum class MediaType { video, audio };

enum class AuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// A camera or a microphone as discovery found it. Its properties are read live.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual MediaType mediaType() const = 0;
    // Stable across runs; what recording configurations name.
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    virtual bool isConnected() const = 0;
};

// A camera picture: 32-bit BGRA rows, top row first. Shared: whoever holds a reference may
// read it while the camera delivers newer pictures; the back end recycles its memory when
// the last reference goes.
class PixelImage {
public:
    virtual ~PixelImage() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int bytesPerRow() const = 0;
    virtual const std::uint8_t* bgra() const = 0;
};

struct VideoSampleBuffer {
    std::shared_ptr<const PixelImage> imageBuffer; // null: a sample without a picture
};

// The stream description of an audio buffer.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D; // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

// One buffer of captured sound, lent to the delegate for the call.
class AudioSampleBuffer {
public:
    virtual ~AudioSampleBuffer() = default;
    // nullopt: the buffer carries no format description.
    virtual std::optional<AudioStreamDescription> streamDescription() const = 0;
    // false: the buffer carries no data buffer.
    virtual bool hasDataBuffer() const = 0;
    virtual std::size_t dataLength() const = 0;
    // Copies `length` bytes from `offset`; 0 on success, another status on failure.
    virtual int copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* into) const = 0;
    // When the buffer's first frame was captured, on the platform's host clock
    // (CapturePlatform::hostTime); nullopt when the back end cannot tell.
    virtual std::optional<std::chrono::nanoseconds> presentationTime() const { return std::nullopt; }
};

class VideoDataOutputDelegate {
public:
    virtual ~VideoDataOutputDelegate() = default;
    virtual void captureOutput(const VideoSampleBuffer& sample) = 0;
};

class AudioDataOutputDelegate {
public:
    virtual ~AudioDataOutputDelegate() = default;
    virtual void captureOutput(const AudioSampleBuffer& sample) = 0;
};

// Delivers camera pictures as 32-bit BGRA, one at a time on the delegate's serial queue.
class VideoDataOutput {
public:
    virtual ~VideoDataOutput() = default;
    // true: a picture that arrives while the queue is still busy is dropped, not queued.
    virtual void setAlwaysDiscardsLateVideoFrames(bool discard) = 0;
    // Borrowed: both must outlive the session's running. null stops delivery.
    virtual void setSampleBufferDelegate(VideoDataOutputDelegate* delegate, SerialQueue* queue) = 0;
};

// The sound format asked of the device.
struct AudioSettings {
    std::uint32_t formatID = kAudioFormatLinearPCM;
    double sampleRate = 48'000;
    std::uint32_t channels = 1;
    std::uint32_t bitDepth = 32;
    bool isFloat = true;
    bool isBigEndian = false;
    bool isNonInterleaved = false;
};

class AudioDataOutput {
public:
    virtual ~AudioDataOutput() = default;
    virtual void setAudioSettings(const AudioSettings& settings) = 0;
    // Borrowed, as for video. null stops delivery.
    virtual void setSampleBufferDelegate(AudioDataOutputDelegate* delegate, SerialQueue* queue) = 0;
};

// An opened device, ready to be added to a session.
class DeviceInput {
public:
    virtual ~DeviceInput() = default;
    virtual const CaptureDevice& device() const = 0;
};

enum class SessionPreset { medium, vga640x480 };

// Runs inputs into outputs. Configured and started from one thread; delivers on the outputs'
// queues; a runtime error is posted on a thread of the back end's choosing.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;
    virtual bool canSetSessionPreset(SessionPreset preset) const = 0;
    virtual void setSessionPreset(SessionPreset preset) = 0;
    virtual bool canAddInput(const DeviceInput& input) const = 0;
    virtual void addInput(std::shared_ptr<DeviceInput> input) = 0;
    virtual bool canAddOutput(const VideoDataOutput& output) const = 0;
    virtual bool canAddOutput(const AudioDataOutput& output) const = 0;
    virtual void addOutput(std::shared_ptr<VideoDataOutput> output) = 0;
    virtual void addOutput(std::shared_ptr<AudioDataOutput> output) = 0;
    virtual void startRunning() = 0;
    // Returns once no delegate call is running or will start.
    virtual void stopRunning() = 0;
    // Called once when the running session fails: with the error's description, or nullopt
    // when the failure carries no error.
    virtual void setRuntimeErrorHandler(std::function<void(const std::optional<std::string>& error)> handler) = 0;
};

class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;
    virtual AuthorizationStatus authorizationStatus(MediaType type) = 0;
    // `completion` runs once, on another thread, possibly after the caller stopped waiting.
    virtual void requestAccess(MediaType type, std::function<void(bool granted)> completion) = 0;
    // In the back end's order, possibly empty; not filtered by connection.
    virtual std::vector<std::shared_ptr<CaptureDevice>> devices(MediaType type) = 0;
    virtual std::shared_ptr<CaptureDevice> defaultDevice(MediaType type) = 0;
    // Opens the device; fails with a PlatformError.
    virtual std::shared_ptr<DeviceInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
    virtual std::shared_ptr<VideoDataOutput> makeVideoDataOutput() = 0;
    virtual std::shared_ptr<AudioDataOutput> makeAudioDataOutput() = 0;
    // How long a permission request is waited for: 120 s, shorter in the fake programs.
    virtual std::chrono::milliseconds accessTimeout() const { return std::chrono::seconds(120); }
    // Now, on the clock of the sample buffers' presentation times: the monotonic clock, or the
    // fake's own, which may run faster than real time.
    virtual std::chrono::nanoseconds hostTime() const
    {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
};

// The program's capture back end. Defined once per program (Linux or fake).
CapturePlatform& capturePlatform();

} // namespace media
