#include "media/encoding.h"
#include "media/platform_error.h"

#include <cerrno>
#include <cstddef>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace media {
namespace {

// BT.709 matrix from full-range RGB to limited-range YCbCr (Y 16-235, Cb/Cr 16-240), in
// 16-bit fixed point. Each chroma row sums to zero so that greys land exactly on 128.
constexpr int fixed(double v) { return int(v * 65536 + (v >= 0 ? 0.5 : -0.5)); }
constexpr double kR = 0.2126, kB = 0.0722, kG = 1 - kR - kB;
constexpr double lumaRange = 219.0 / 255, chromaRange = 224.0 / 255;
constexpr int yR = fixed(lumaRange * kR), yG = fixed(lumaRange * kG), yB = fixed(lumaRange * kB);
constexpr int cbR = fixed(-chromaRange * kR / (2 * (1 - kB))), cbG = fixed(-chromaRange * kG / (2 * (1 - kB)));
constexpr int cbB = -(cbR + cbG);
constexpr int crG = fixed(-chromaRange * kG / (2 * (1 - kR))), crB = fixed(-chromaRange * kB / (2 * (1 - kR)));
constexpr int crR = -(crG + crB);

inline std::uint8_t luma(const std::uint8_t* rgba)
{
    return std::uint8_t((yR * rgba[0] + yG * rgba[1] + yB * rgba[2] + (16 << 16) + (1 << 15)) >> 16);
}

// The slide renderer: RGBA straight into the writer's yuv420p frame, two rows at a time, each
// 2×2 block's average giving its chroma sample. Our own loop rather than libswscale, whose
// generic RGB-to-YUV path took about 1.6 times as long at 1920×1080. Owned and used by the
// control thread.
class SlideRenderContext final : public RenderContext {
public:
    SlideRenderContext(int width, int height) : width_(width), height_(height)
    {
        if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "slide size " + size());
    }

    void render(const std::uint8_t* rgba, PixelBuffer& into) override
    {
        const AVFrame* frame = into.frame();
        if (!rgba || !frame || frame->width != width_ || frame->height != height_ ||
            frame->format != AV_PIX_FMT_YUV420P)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "pixel buffer for a " + size() + " slide");
        const std::size_t stride = std::size_t(width_) * 4;
        for (int y = 0; y < height_; y += 2) {
            const std::uint8_t* top = rgba + std::size_t(y) * stride;
            const std::uint8_t* bottom = top + stride;
            std::uint8_t* lumaTop = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
            std::uint8_t* lumaBottom = lumaTop + frame->linesize[0];
            std::uint8_t* cb = frame->data[1] + std::ptrdiff_t(y / 2) * frame->linesize[1];
            std::uint8_t* cr = frame->data[2] + std::ptrdiff_t(y / 2) * frame->linesize[2];
            for (int x = 0; x < width_; x += 2) {
                const std::uint8_t* a = top + std::size_t(x) * 4;
                const std::uint8_t* b = bottom + std::size_t(x) * 4;
                lumaTop[x] = luma(a);
                lumaTop[x + 1] = luma(a + 4);
                lumaBottom[x] = luma(b);
                lumaBottom[x + 1] = luma(b + 4);
                const int red = a[0] + a[4] + b[0] + b[4];
                const int green = a[1] + a[5] + b[1] + b[5];
                const int blue = a[2] + a[6] + b[2] + b[6];
                // Sums of four samples: two more fraction bits to drop.
                cb[x / 2] = std::uint8_t((cbR * red + cbG * green + cbB * blue + (128 << 18) + (1 << 17)) >> 18);
                cr[x / 2] = std::uint8_t((crR * red + crG * green + crB * blue + (128 << 18) + (1 << 17)) >> 18);
            }
        }
    }

private:
    std::string size() const { return std::to_string(width_) + "x" + std::to_string(height_); }

    int width_;
    int height_;
};

} // namespace

std::unique_ptr<RenderContext> makeRenderContext(int width, int height)
{
    return std::make_unique<SlideRenderContext>(width, height);
}

} // namespace media
