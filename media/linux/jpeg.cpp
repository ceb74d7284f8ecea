#include "media/image.h"

#include <turbojpeg.h>

#include <climits>

namespace media {

void BgraImage::reshape(int width, int height)
{
    width_ = width > 0 ? width : 0;
    height_ = height > 0 ? height : 0;
    // resize never gives back capacity, so a smaller picture after a larger one reuses it.
    bytes_.resize(static_cast<std::size_t>(width_) * height_ * 4);
}

void JpegEncoder::DestroyCompressor::operator()(void* handle) const { tjDestroy(handle); }

void JpegEncoder::FreeBuffer::operator()(unsigned char* buffer) const { tjFree(buffer); }

JpegEncoder::JpegEncoder() : compressor_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

std::optional<std::vector<std::uint8_t>> JpegEncoder::encode(const PixelImage& picture)
{
    int width = picture.width();
    int height = picture.height();
    if (!compressor_ || width <= 0 || height <= 0 || !picture.bgra())
        return std::nullopt;
    unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1) || bound > INT_MAX)
        return std::nullopt;
    if (bound > capacity_) {
        output_.reset(tjAlloc(static_cast<int>(bound)));
        capacity_ = output_ ? bound : 0;
        if (!output_)
            return std::nullopt;
    }
    unsigned char* jpeg = output_.get();
    unsigned long size = capacity_;
    // The buffer holds the worst case for this size, so TurboJPEG never has to grow it.
    if (tjCompress2(compressor_.get(), picture.bgra(), width, picture.bytesPerRow(), height, TJPF_BGRA, &jpeg, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
        return std::nullopt;
    return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

} // namespace media
