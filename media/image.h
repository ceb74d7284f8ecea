#pragma once

// The preview's picture path: uniform scaling of camera pictures and JPEG encoding.
// The scaling is our own (media/image_scale.cpp); TurboJPEG encodes, its header stays in
// media/linux/jpeg.cpp.

#include "media/capture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace media {

struct ImageSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// `width` × `height` scaled by `factor`, each side rounded to the nearest pixel with halves
// rounded up (202.5 → 203) and never below 1: the picture keeps its aspect within half a
// pixel, and a factor that fits a bound exactly still lands on the bound.
ImageSize scaledSize(int width, int height, double factor);

// A BGRA picture in memory of its own. Reshaping within the memory it already holds does not
// allocate, so a picture reused frame after frame settles at one allocation.
// Owned by one thread at a time.
class BgraImage final : public PixelImage {
public:
    BgraImage() = default;
    BgraImage(int width, int height) { reshape(width, height); }

    // New size with tightly packed rows; the contents are unspecified until written.
    void reshape(int width, int height);

    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return width_ * 4; }
    const std::uint8_t* bgra() const override { return bytes_.data(); }
    std::uint8_t* bgra() { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
    int width_ = 0;
    int height_ = 0;
};

// Scales `source` by `factor` in both directions into `into`, which takes the size
// scaledSize gives: each pixel the average of the area of `source` it covers, so a flat colour
// stays exactly that colour. false when the picture cannot be scaled (empty, or a factor that
// is not a positive number).
bool scaleImage(const PixelImage& source, double factor, BgraImage& into);

// Encodes BGRA pictures as baseline JPEG with a JFIF header (whose colour interpretation is
// sRGB), quality 83 of 100, 4:2:0 chroma. One TurboJPEG compressor and one output buffer
// serve every picture. Owned by one thread at a time.
class JpegEncoder {
public:
    static constexpr int quality = 83;

    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(JpegEncoder&&) noexcept;
    JpegEncoder& operator=(JpegEncoder&&) noexcept;

    // A complete JPEG file, or nullopt when the picture cannot be encoded.
    std::optional<std::vector<std::uint8_t>> encode(const PixelImage& picture);

private:
    struct DestroyCompressor {
        void operator()(void* handle) const;
    };
    struct FreeBuffer {
        void operator()(unsigned char* buffer) const;
    };
    std::unique_ptr<void, DestroyCompressor> compressor_;
    std::unique_ptr<unsigned char, FreeBuffer> output_;
    unsigned long capacity_ = 0;
};

} // namespace media
