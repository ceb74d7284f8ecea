#pragma once

// What a capture back end brings: its devices and inputs that stream into the session's
// outputs. The session and the data outputs themselves are shared by every back end
// (media/capture_session.cpp), so the delivery rules live in one place.

#include "media/mutex.h"
#include "media/capture.h"


namespace media {

// The data outputs of every back end: they keep the settings and hand samples to the
// delegate on its queue.
class BasicVideoDataOutput final : public VideoDataOutput {
public:
    void setAlwaysDiscardsLateVideoFrames(bool discard) override;
    void setSampleBufferDelegate(VideoDataOutputDelegate* delegate, SerialQueue* queue) override;
    // Called by a back end's capture thread for each picture. A late picture (the queue still
    // busy with the previous one) is dropped when late pictures are discarded.
    void deliver(std::shared_ptr<const PixelImage> picture);

private:
    Mutex mutex_;
    bool discardsLate_ GUARDED_BY(mutex_) = true;
    VideoDataOutputDelegate* delegate_ GUARDED_BY(mutex_) = nullptr;
    SerialQueue* queue_ GUARDED_BY(mutex_) = nullptr;
};

// Owned audio bytes with their description; what a back end hands to `deliver`.
class OwnedAudioSampleBuffer final : public AudioSampleBuffer {
public:
    OwnedAudioSampleBuffer(std::optional<AudioStreamDescription> description, std::vector<std::uint8_t> bytes,
                           std::optional<std::chrono::nanoseconds> presentationTime = std::nullopt,
                           bool hasData = true)
        : description_(description), bytes_(std::move(bytes)), presentationTime_(presentationTime), hasData_(hasData)
    {
    }
    std::optional<AudioStreamDescription> streamDescription() const override { return description_; }
    bool hasDataBuffer() const override { return hasData_; }
    std::size_t dataLength() const override { return bytes_.size(); }
    int copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* into) const override;
    std::optional<std::chrono::nanoseconds> presentationTime() const override { return presentationTime_; }

private:
    std::optional<AudioStreamDescription> description_;
    std::vector<std::uint8_t> bytes_;
    std::optional<std::chrono::nanoseconds> presentationTime_;
    bool hasData_;
};

class BasicAudioDataOutput final : public AudioDataOutput {
public:
    void setAudioSettings(const AudioSettings& settings) override;
    void setSampleBufferDelegate(AudioDataOutputDelegate* delegate, SerialQueue* queue) override;
    AudioSettings audioSettings() const;
    // Called by a back end's capture thread for each buffer; queued, never dropped.
    void deliver(std::shared_ptr<const AudioSampleBuffer> buffer);

private:
    mutable Mutex mutex_;
    AudioSettings settings_ GUARDED_BY(mutex_);
    AudioDataOutputDelegate* delegate_ GUARDED_BY(mutex_) = nullptr;
    SerialQueue* queue_ GUARDED_BY(mutex_) = nullptr;
};

// An opened device that streams into a session's output.
class StreamingInput : public DeviceInput {
public:
    // Whether a session may take this input, and an output beside it.
    virtual bool acceptsInput() const { return true; }
    virtual bool acceptsOutput() const { return true; }
    // Starts capturing into the output of the input's media type (the other is null).
    // `failed` posts the session's runtime error, at most once.
    virtual void start(SessionPreset preset, BasicVideoDataOutput* video, BasicAudioDataOutput* audio,
                       std::function<void(const std::optional<std::string>&)> failed) = 0;
    // Stops capturing; returns once no delivery runs any more.
    virtual void stop() = 0;
};

// One kind of device (cameras, microphones) of a back end.
class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    virtual AuthorizationStatus authorizationStatus() = 0;
    virtual std::vector<std::shared_ptr<CaptureDevice>> devices() = 0;
    virtual std::shared_ptr<CaptureDevice> defaultDevice() = 0;
    // Opens the device; fails with a PlatformError.
    virtual std::shared_ptr<StreamingInput> open(const std::shared_ptr<CaptureDevice>& device) = 0;
};

// The session every back end uses: it holds inputs and outputs and starts the inputs.
std::unique_ptr<CaptureSession> makeBasicCaptureSession();

// A platform of two device back ends. Access requests complete at once, on another thread,
// granted when the status is authorised.
class BasicCapturePlatform : public CapturePlatform {
public:
    BasicCapturePlatform(std::unique_ptr<DeviceBackend> video, std::unique_ptr<DeviceBackend> audio)
        : video_(std::move(video)), audio_(std::move(audio))
    {
    }
    AuthorizationStatus authorizationStatus(MediaType type) override { return backend(type).authorizationStatus(); }
    void requestAccess(MediaType type, std::function<void(bool)> completion) override;
    std::vector<std::shared_ptr<CaptureDevice>> devices(MediaType type) override { return backend(type).devices(); }
    std::shared_ptr<CaptureDevice> defaultDevice(MediaType type) override { return backend(type).defaultDevice(); }
    std::shared_ptr<DeviceInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) override;
    std::unique_ptr<CaptureSession> makeSession() override { return makeBasicCaptureSession(); }
    std::shared_ptr<VideoDataOutput> makeVideoDataOutput() override { return std::make_shared<BasicVideoDataOutput>(); }
    std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override { return std::make_shared<BasicAudioDataOutput>(); }

protected:
    DeviceBackend& backend(MediaType type) { return type == MediaType::audio ? *audio_ : *video_; }

private:
    std::unique_ptr<DeviceBackend> video_;
    std::unique_ptr<DeviceBackend> audio_;
};

} // namespace media
