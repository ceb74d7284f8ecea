#include "media/capture.h"
#include "media/overlay.h"
#include "recorder/audio/microphone.h"
#include "recorder/control/recording_error.h"
#include "recorder/control/report.h"
#include "recorder/video/camera.h"
#include "recorder/video/recorder.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace recorder {
namespace {

constexpr std::uint64_t kLastTimestamp = 7'200'000'000; // two hours, in µs
constexpr std::uint64_t kMaximumFrames = 432'000;
// A frame is read and converted this much at a time, so that each part is converted while it
// is still in the cache: a whole 3840×2160 frame (33 MB) is not.
constexpr std::size_t kPartBytes = 256 * 1024;

} // namespace

void Recorder::frame(FramePayload& payload, std::uint64_t at, std::optional<std::chrono::nanoseconds> arrived)
{
    owner_.assertOnOwnerThread("Recorder");
    if (paused_ || payload.size() != static_cast<std::uint64_t>(width_ * height_ * 4) || at > kLastTimestamp
        || frames_ >= kMaximumFrames || (frames_ > 0 && at <= timestamp_)) {
        payload.next(static_cast<std::size_t>(payload.size()));
        throw fail("Invalid recording frame or timestamp");
    }

    if (frames_ == 0 && microphone_)
        microphone_->record();
    // The first frame, and the first after each pause, tell the microphone where on the
    // timeline the sound it captures now belongs; until one read on time has, the next ones too.
    if (microphone_ && !narrationAnchored_)
        narrationAnchored_ =
            microphone_->anchor(at, arrived.value_or(media::capturePlatform().hostTime()), arrived.has_value());

    // Taken under the camera's lock, drawn outside it: the reference keeps the picture alive.
    std::shared_ptr<const media::PixelImage> picture = camera_ ? camera_->image() : nullptr;
    media::PixelBuffer buffer = drawChanges(payload, picture.get());
    if (!buffer) {
        if (!writer_->hold(at))
            throw fail(writer_->error().value_or("Could not encode video frame"));
    } else {
        media::PixelBuffer shown = buffer.reference();
        if (!writer_->append(std::move(buffer), at))
            throw fail(writer_->error().value_or("Could not encode video frame"));
        shown_ = std::move(shown);
        shownCamera_ = std::move(picture);
    }

    ++frames_;
    timestamp_ = at;
    if (precoder_)
        precoder_->movieReaches(end());
    if (frames_ == 1 || frames_ % static_cast<std::uint64_t>(fps_) == 0)
        report({{"phase", "recording"}, {"frames", frames_}, {"durationMs", at / 1000}});
}

// Reads the frame's payload part by part and draws it with `camera` over it into a new picture;
// an empty picture when the frame shows what the shown picture shows. A part of the slide equal
// to the shown picture's is not converted again: its rows are the shown picture's, unless a new
// camera picture lies over them. While every part read so far is such a part and the camera
// picture is the same, nothing is done at all; at the first that differs the rows before it
// are taken from the shown picture.
media::PixelBuffer Recorder::drawChanges(FramePayload& payload, const media::PixelImage* camera)
{
    const auto rowBytes = static_cast<std::size_t>(width_) * 4;
    const int partRows = static_cast<int>(std::max<std::size_t>(2, kPartBytes / rowBytes) & ~std::size_t{1});
    const auto parts = static_cast<std::size_t>((height_ + partRows - 1) / partRows);
    const bool known = shown_ && partDigests_.size() == parts;
    const bool sameCamera = camera == shownCamera_.get();
    bool same = known && sameCamera;
    media::PixelBuffer buffer;
    media::PixelBuffer before;
    for (int row = 0, part = 0; row < height_; row += partRows, ++part) {
        const int rows = std::min(partRows, static_cast<int>(height_) - row);
        std::span<const std::uint8_t> bytes = payload.next(static_cast<std::size_t>(rows) * rowBytes);
        const media::Digest digest = media::digestOf(bytes);
        const bool unchanged = known && digest == partDigests_[static_cast<std::size_t>(part)]
                               && (sameCamera || !underCamera(row, rows));
        if (unchanged && same)
            continue;
        if (!buffer) {
            // What is shown is no longer what the fingerprints describe until this frame is in.
            before = std::move(shown_);
            partDigests_.resize(parts);
            buffer = newPicture();
            if (same)
                buffer.copyRows(before, 0, row);
            same = false;
        }
        if (unchanged) {
            buffer.copyRows(before, row, rows);
            continue;
        }
        partDigests_[static_cast<std::size_t>(part)] = digest;
        context_->renderRows(bytes.data(), row, rows, camera, buffer);
    }
    if (buffer)
        context_->finishRows(buffer);
    return buffer;
}

// Whether the camera box (media/overlay.h) may reach rows [row, row + rows): a box edge's
// rows are blended, so a margin of two rows each side. (The chroma rows that reach from
// outside the box into it are filtered again by the render context with the box's rows.)
bool Recorder::underCamera(int row, int rows) const
{
    const media::Overlay box = media::overlay(double(width_), double(height_), 1, 1);
    const double top = box.top(double(height_));
    return row < top + box.boxHeight + 2 && row + rows > top - 2;
}

// A picture from the writer's pool, once the encoder's queue has room for it.
media::PixelBuffer Recorder::newPicture()
{
    waitForEncoder();
    media::PixelBufferPool* pool = writer_->pixelBufferPool();
    if (!pool)
        throw fail("Video pixel buffer pool unavailable");
    media::PixelBuffer buffer = pool->createPixelBuffer();
    if (!buffer)
        throw fail("Video frame allocation failed");
    return buffer;
}

// Holds the control thread while the encoder's queue is full, so a sender that outruns the
// encoder is held back by the pipe. The encoder has stalled when it takes no picture for 15 s;
// one that is busy (repeating a picture held for an hour takes a while at 3840×2160) has not.
void Recorder::waitForEncoder()
{
    if (writer_->isReadyForMoreMediaData())
        return;
    auto start = std::chrono::steady_clock::now();
    std::uint64_t progress = writer_->picturesEncoded();
    for (;;) {
        if (writer_->status() != media::WriterStatus::writing)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t encoded = writer_->picturesEncoded(); encoded != progress) {
            progress = encoded;
            start = now;
        }
        if (now - start >= std::chrono::seconds(15))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (writer_->isReadyForMoreMediaData())
            return;
    }
    throw fail(writer_->error().value_or("Video encoder stalled"));
}

} // namespace recorder
