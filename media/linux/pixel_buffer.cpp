#include "media/encoding.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace media {

PixelBuffer::~PixelBuffer()
{
    av_frame_free(&frame_);
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept
{
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = other.release();
    }
    return *this;
}

std::uint8_t* PixelBuffer::plane(int index) const
{
    return frame_ && index >= 0 && index < 3 ? frame_->data[index] : nullptr;
}

int PixelBuffer::bytesPerRow(int index) const
{
    return frame_ && index >= 0 && index < 3 ? frame_->linesize[index] : 0;
}

} // namespace media
