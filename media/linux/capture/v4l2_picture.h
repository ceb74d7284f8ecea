#pragma once

// Camera frames become BGRA pictures here: the only copy a frame sees between the driver's
// buffer and the delegate.

#include "media/capture.h"
#include "media/mutex.h"
#include "media/owner_thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// A picture the capture thread writes once before sharing it; read-only afterwards.
class V4l2Picture final : public PixelImage {
public:
    V4l2Picture(int width, int height)
        : width_(width), height_(height), bytes_(std::size_t(width) * height * 4)
    {
    }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return width_ * 4; }
    const std::uint8_t* bgra() const override { return bytes_.data(); }
    std::uint8_t* pixels() { return bytes_.data(); }

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> bytes_;
};

// Pictures of one size whose memory is reused: a picture comes back when its last reference
// goes, and a new one is made only when every picture is held. Taken from the capture
// thread; pictures come back from any thread.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    static std::shared_ptr<PicturePool> make(int width, int height);
    std::shared_ptr<V4l2Picture> take();

private:
    PicturePool(int width, int height) : width_(width), height_(height) {}
    void giveBack(std::unique_ptr<V4l2Picture> picture);

    int width_;
    int height_;
    Mutex mutex_;
    std::vector<std::unique_ptr<V4l2Picture>> free_ GUARDED_BY(mutex_);
};

enum class FrameEncoding { yuyv, mjpeg };

// Converts the frames of one negotiated format. Owned by the capture thread.
class FrameConverter {
public:
    // `bytesPerLine`: the driver's row stride of a YUYV frame.
    FrameConverter(FrameEncoding encoding, int width, int height, int bytesPerLine);

    // false: the frame is short or does not decode, and is to be skipped.
    bool convert(const std::uint8_t* frame, std::size_t size, V4l2Picture& into);

private:
    OwnerThread owner_; // the capture thread
    FrameEncoding encoding_;
    int width_;
    int height_;
    int bytesPerLine_;
    struct DestroyDecoder {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, DestroyDecoder> decoder_; // TurboJPEG handle, for MJPEG
};

} // namespace media
