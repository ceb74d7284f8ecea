/*
 * Plane access, shared references and row copies for a frame of three planes, the second and third
 * at half size both ways.
 */
#include "media/encoding.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace media {

std::uint8_t* PixelBuffer::plane(int index) const
{
    return frame_ && index >= 0 && index < 3 ? frame_->data[index] : nullptr;
}

int PixelBuffer::bytesPerRow(int index) const
{
    return frame_ && index >= 0 && index < 3 ? frame_->linesize[index] : 0;
}

PixelBuffer PixelBuffer::reference() const
{
    // The clone shares the pixel data, so writes through one show in the other; a failed clone
    // gives the same result as no frame.
    return PixelBuffer(frame_ ? av_frame_clone(frame_.get()) : nullptr);
}

void PixelBuffer::copyRows(const PixelBuffer& from, int firstRow, int rowCount)
{
    if (!frame_ || !from.frame_)
        return;
    for (int index = 0; index < 3; ++index) {
        const int shift = index == 0 ? 0 : 1;
        // Sized by this frame alone, so `from` must be at least as wide.
        const int rowBytes = frame_->width >> shift;
        // Halving both ends makes rows 4 to 7 take chroma rows 2 and 3, and adjoining parts meet
        // without gaps.
        for (int row = firstRow >> shift; row < (firstRow + rowCount) >> shift; ++row)
            std::memcpy(frame_->data[index] + std::ptrdiff_t(row) * frame_->linesize[index],
                        from.frame_->data[index] + std::ptrdiff_t(row) * from.frame_->linesize[index],
                        std::size_t(rowBytes));
    }
}

} // namespace media
