/*
 * Runs a capture session whose pictures arrive on a serial queue, and keeps the newest one for the
 * control thread. Each delivery swaps a shared reference under the lock and readers take another
 * reference, so the lock is held briefly and a picture in use outlives its replacement. Stopping
 * ends delivery first and drops the picture last.
 */
#include "recorder/video/camera.h"

#include "recorder/control/recording_error.h"
#include "recorder/devices/access.h"

namespace recorder {

// The session exists from construction, so stop and the destructor can use it even if start never
// ran; the output and queue stay null until start.
Camera::Camera() : session_(media::capturePlatform().makeSession()) {}

Camera::~Camera()
{
    // Delivery ends before the queue and the picture go.
    session_->stopRunning();
    if (output_)
        output_->setSampleBufferDelegate(nullptr, nullptr);
    queue_.reset();
}

void Camera::start(const std::optional<std::string>& identifier)
{
    owner_.assertOnOwnerThread("Camera");
    // Chosen before access is requested, so a missing device fails without a prompt to the user.
    auto device = selectedDevice(media::MediaType::video, identifier);
    permission(media::MediaType::video);
    media::CapturePlatform& platform = media::capturePlatform();
    auto input = platform.makeDeviceInput(device);
    auto output = platform.makeVideoDataOutput();
    output->setAlwaysDiscardsLateVideoFrames(true);
    queue_ = std::make_unique<media::SerialQueue>("org.pellori.recorder.camera");
    output->setSampleBufferDelegate(this, queue_.get());
    // Both are tested before the session is changed. On refusal the delegate is detached first, so
    // the output keeps no pointer to this object or its queue.
    if (!session_->canAddInput(*input) || !session_->canAddOutput(*output)) {
        output->setSampleBufferDelegate(nullptr, nullptr);
        throw fail("Camera capture is unavailable");
    }
    // Kept so that the destructor can detach the delegate; the local pointer is moved into the
    // session below.
    output_ = output;
    session_->beginConfiguration();
    session_->setSessionPreset(media::SessionPreset::medium);
    session_->addInput(std::move(input));
    session_->addOutput(std::move(output));
    session_->commitConfiguration();
    // Not checked further: a camera that never delivers only means frames without overlay.
    session_->startRunning();
}

void Camera::captureOutput(const media::VideoSampleBuffer& sample)
{
    // A sample without an image leaves the previous picture showing.
    if (!sample.imageBuffer)
        return;
    media::MutexLock guard(lock_);
    latest_ = sample.imageBuffer;
}

std::shared_ptr<const media::PixelImage> Camera::image()
{
    owner_.assertOnOwnerThread("Camera");
    media::MutexLock guard(lock_);
    return latest_;
}

void Camera::stop()
{
    owner_.assertOnOwnerThread("Camera");
    session_->stopRunning();
    // A picture already queued for delivery must not land after the clear below.
    if (queue_)
        queue_->sync([] {});
    // Taken only once the queue has drained: captureOutput needs this lock, so holding it during
    // the sync could deadlock.
    media::MutexLock guard(lock_);
    latest_.reset();
}

} // namespace recorder
