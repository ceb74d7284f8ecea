/*
 * Carries samples from a back end's capture threads to the delegates' queues, and runs the one
 * input and one output a session holds. A started input calls deliver on its output, which wraps
 * the sample in a task for the delegate's serial queue. Failures take another path: the input
 * calls back into the session, which passes the first one to the runtime-error handler. Input and
 * output have to be added before startRunning, which hands them to the input.
 */
#include "media/capture_backend.h"

#include <cstring>
#include <thread>
#include <utility>

namespace media {

void BasicVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard)
{
    MutexLock lock(mutex_);
    discardsLate_ = discard;
}

void BasicVideoDataOutput::setSampleBufferDelegate(VideoDataOutputDelegate* delegate, SerialQueue* queue)
{
    MutexLock lock(mutex_);
    // Delegate and queue are stored as a pair or not at all, so deliver need only test the
    // delegate before it uses the queue.
    delegate_ = queue ? delegate : nullptr;
    queue_ = delegate ? queue : nullptr;
}

void BasicVideoDataOutput::deliver(std::shared_ptr<const PixelImage> picture)
{
    // Held until the task is queued: once setSampleBufferDelegate has returned, no later task can
    // name the old delegate. Tasks queued before still do, through a plain pointer. The picture is
    // shared, so it lives until its task is done.
    MutexLock lock(mutex_);
    if (!delegate_)
        return;
    auto work = [delegate = delegate_, picture = std::move(picture)] { delegate->captureOutput({picture}); };
    if (discardsLate_)
        queue_->asyncIfIdle(std::move(work));
    else
        queue_->async(std::move(work));
}

int OwnedAudioSampleBuffer::copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* into) const
{
    // Comparing with the bytes left after `offset` avoids a sum that could wrap. Of 10 bytes,
    // offset 8 with length 2 passes and length 3 gives -1; offset 10 with length 0 succeeds.
    if (!hasData_ || offset > bytes_.size() || length > bytes_.size() - offset)
        return -1;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0)
        std::memcpy(into, bytes_.data() + offset, length);
    return 0;
}

void BasicAudioDataOutput::setAudioSettings(const AudioSettings& settings)
{
    MutexLock lock(mutex_);
    settings_ = settings;
}

AudioSettings BasicAudioDataOutput::audioSettings() const
{
    MutexLock lock(mutex_);
    return settings_;
}

void BasicAudioDataOutput::setSampleBufferDelegate(AudioDataOutputDelegate* delegate, SerialQueue* queue)
{
    MutexLock lock(mutex_);
    delegate_ = queue ? delegate : nullptr;
    queue_ = delegate ? queue : nullptr;
}

void BasicAudioDataOutput::deliver(std::shared_ptr<const AudioSampleBuffer> buffer)
{
    MutexLock lock(mutex_);
    if (!delegate_)
        return;
    queue_->async([delegate = delegate_, buffer = std::move(buffer)] { delegate->captureOutput(*buffer); });
}

namespace {

// Configured and started from one thread; the runtime-error handler is guarded by its lock
// because an input's capture thread posts it.
class BasicCaptureSession final : public CaptureSession {
public:
    // The callback given to the input holds `this`, so the input is stopped before the members go.
    ~BasicCaptureSession() override { stopRunning(); }

    void beginConfiguration() override {}
    void commitConfiguration() override {}
    bool canSetSessionPreset(SessionPreset) const override { return true; }
    void setSessionPreset(SessionPreset preset) override { preset_ = preset; }

    bool canAddInput(const DeviceInput& input) const override
    {
        auto* streaming = dynamic_cast<const StreamingInput*>(&input);
        // Noted even when the input is refused, for an output asked about before addInput.
        candidateAcceptsOutput_ = !streaming || streaming->acceptsOutput();
        return streaming && streaming->acceptsInput() && !input_;
    }
    void addInput(std::shared_ptr<DeviceInput> input) override
    {
        // An input of another kind becomes null here, and startRunning then does nothing.
        input_ = std::dynamic_pointer_cast<StreamingInput>(std::move(input));
    }
    // A session holds a single output: either kind, once added, rules out both.
    bool canAddOutput(const VideoDataOutput&) const override { return acceptsOutput() && !video_ && !audio_; }
    bool canAddOutput(const AudioDataOutput&) const override { return acceptsOutput() && !video_ && !audio_; }
    void addOutput(std::shared_ptr<VideoDataOutput> output) override
    {
        video_ = std::dynamic_pointer_cast<BasicVideoDataOutput>(std::move(output));
    }
    void addOutput(std::shared_ptr<AudioDataOutput> output) override
    {
        audio_ = std::dynamic_pointer_cast<BasicAudioDataOutput>(std::move(output));
    }

    void startRunning() override
    {
        // `running_` is set only with an input present, which lets stopRunning use `input_`
        // unchecked.
        if (running_ || !input_)
            return;
        running_ = true;
        input_->start(preset_, video_.get(), audio_.get(), [this](const std::optional<std::string>& error) {
            std::function<void(const std::optional<std::string>&)> handler;
            {
                // The handler is taken out under the lock but called after it is released, so it
                // may itself call setRuntimeErrorHandler without a deadlock.
                MutexLock lock(mutex_);
                handler = std::exchange(handler_, nullptr); // posted once
            }
            if (handler)
                handler(error);
        });
    }
    void stopRunning() override
    {
        if (!running_)
            return;
        running_ = false;
        input_->stop();
    }
    void setRuntimeErrorHandler(std::function<void(const std::optional<std::string>&)> handler) override
    {
        MutexLock lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    // An output is judged beside the input the session holds or was last asked about, as the
    // callers ask about input and output before adding either; the fake refuses on request.
    bool acceptsOutput() const
    {
        return input_ ? input_->acceptsOutput() : candidateAcceptsOutput_;
    }

    SessionPreset preset_ = SessionPreset::medium;
    std::shared_ptr<StreamingInput> input_;
    mutable bool candidateAcceptsOutput_ = true;
    std::shared_ptr<BasicVideoDataOutput> video_;
    std::shared_ptr<BasicAudioDataOutput> audio_;
    bool running_ = false;
    Mutex mutex_;
    std::function<void(const std::optional<std::string>&)> handler_ GUARDED_BY(mutex_);
};

} // namespace

std::unique_ptr<CaptureSession> makeBasicCaptureSession() { return std::make_unique<BasicCaptureSession>(); }

void BasicCapturePlatform::requestAccess(MediaType type, std::function<void(bool)> completion)
{
    // Read on the caller's thread; the detached thread gets only the result and the completion,
    // and so does not depend on this object's lifetime.
    bool granted = authorizationStatus(type) == AuthorizationStatus::authorized;
    std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

std::shared_ptr<DeviceInput> BasicCapturePlatform::makeDeviceInput(const std::shared_ptr<CaptureDevice>& device)
{
    return backend(device->mediaType()).open(device);
}

} // namespace media
