#include "media/linux/capture/v4l2_picture.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <new>

namespace media {

std::shared_ptr<PicturePool> PicturePool::make(int width, int height)
{
    return std::shared_ptr<PicturePool>(new PicturePool(width, height));
}

std::shared_ptr<V4l2Picture> PicturePool::take()
{
    std::unique_ptr<V4l2Picture> picture;
    {
        MutexLock lock(mutex_);
        if (!free_.empty()) {
            picture = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!picture)
        picture = std::make_unique<V4l2Picture>(width_, height_);
    // A picture may outlive the stream that made it; then it is simply freed.
    return std::shared_ptr<V4l2Picture>(picture.release(), [pool = weak_from_this()](V4l2Picture* released) {
        std::unique_ptr<V4l2Picture> owned(released);
        if (auto alive = pool.lock())
            alive->giveBack(std::move(owned));
    });
}

void PicturePool::giveBack(std::unique_ptr<V4l2Picture> picture)
{
    MutexLock lock(mutex_);
    free_.push_back(std::move(picture));
}

FrameConverter::FrameConverter(FrameEncoding encoding, int width, int height, int bytesPerLine)
    : encoding_(encoding), width_(width), height_(height), bytesPerLine_(bytesPerLine)
{
    if (encoding_ == FrameEncoding::mjpeg) {
        decoder_.reset(tjInitDecompress());
        if (!decoder_)
            throw std::bad_alloc();
    }
}

void FrameConverter::DestroyDecoder::operator()(void* handle) const { tjDestroy(handle); }

bool FrameConverter::convert(const std::uint8_t* frame, std::size_t size, V4l2Picture& into)
{
    owner_.assertOnOwnerThread("FrameConverter");
    if (encoding_ == FrameEncoding::yuyv) {
        if (size < std::size_t(bytesPerLine_) * (height_ - 1) + std::size_t(width_) * 2)
            return false;
        // libyuv names formats by their 32-bit word: its "ARGB" is B, G, R, A in memory.
        return libyuv::YUY2ToARGB(frame, bytesPerLine_, into.pixels(), into.bytesPerRow(), width_, height_) == 0;
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder_.get(), frame, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colourspace) != 0)
        return false;
    if (width != width_ || height != height_)
        return false;
    // Warnings count as failures too: a truncated frame decodes with made-up grey rows, and
    // repeating the previous picture looks better than showing them.
    return tjDecompress2(decoder_.get(), frame, static_cast<unsigned long>(size), into.pixels(), width_,
                         into.bytesPerRow(), height_, TJPF_BGRA, 0) == 0;
}

} // namespace media
