// pellori_bench_preview: what one preview picture costs. A 640×480 BGRA camera picture is
// scaled to fit 640×360 (480×360) and encoded as a quality-83 JPEG, the preview's path
// through media/image.h, frame after frame; the time is this thread's CPU time, so other load
// on the machine stretches the wall clock but not the figure.
//
//   pellori_bench_preview [frames]     (default 500)

#include "media/image.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 480;
constexpr int kPictures = 16;
constexpr int kWarmUp = 20;

double threadMillis()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::uint32_t nextRandom(std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// What a webcam delivers, as far as the encoder can tell: smooth gradients (a face, a wall)
// with sensor noise that differs from frame to frame. A solid colour would flatter the JPEG
// encoder; noise alone would punish it.
std::vector<media::BgraImage> cameraPictures()
{
    std::vector<media::BgraImage> pictures;
    std::uint32_t state = 0x9e3779b9u;
    for (int index = 0; index < kPictures; ++index) {
        media::BgraImage& picture = pictures.emplace_back(kCameraWidth, kCameraHeight);
        std::uint8_t* pixel = picture.bgra();
        for (int y = 0; y < kCameraHeight; ++y) {
            for (int x = 0; x < kCameraWidth; ++x, pixel += 4) {
                const int noise = static_cast<int>(nextRandom(state) % 17) - 8;
                const int shift = index * 3;
                const int blue = (x + shift) * 255 / kCameraWidth;
                const int green = (y + x / 3) * 255 / (kCameraHeight + kCameraWidth / 3);
                const int red = 255 - (x + y + shift) * 255 / (kCameraWidth + kCameraHeight);
                pixel[0] = static_cast<std::uint8_t>(std::clamp(blue + noise, 0, 255));
                pixel[1] = static_cast<std::uint8_t>(std::clamp(green + noise, 0, 255));
                pixel[2] = static_cast<std::uint8_t>(std::clamp(red + noise, 0, 255));
                pixel[3] = 255;
            }
        }
    }
    return pictures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 500;
    if (argc > 1) {
        std::string_view text = argv[1];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), frames);
        if (error != std::errc() || end != text.data() + text.size() || frames < 1) {
            std::fprintf(stderr, "usage: pellori_bench_preview [frames]\n");
            return 2;
        }
    }

    const std::vector<media::BgraImage> pictures = cameraPictures();
    const double factor = std::min(640.0 / kCameraWidth, 360.0 / kCameraHeight);
    media::BgraImage scaled;
    media::JpegEncoder encoder;
    std::vector<double> scaling, encoding, total;
    double bytes = 0;
    for (int frame = -kWarmUp; frame < frames; ++frame) {
        const media::BgraImage& camera = pictures[static_cast<std::size_t>(frame + kWarmUp) % pictures.size()];
        const double start = threadMillis();
        const bool fitted = media::scaleImage(camera, factor, scaled);
        const double between = threadMillis();
        const auto jpeg = encoder.encode(scaled);
        const double end = threadMillis();
        if (!fitted || !jpeg) {
            std::fprintf(stderr, "pellori_bench_preview: the picture could not be %s\n", fitted ? "encoded" : "scaled");
            return 1;
        }
        if (frame < 0)
            continue;
        scaling.push_back(between - start);
        encoding.push_back(end - between);
        total.push_back(end - start);
        bytes += static_cast<double>(jpeg->size());
    }

    std::printf("Preview: %dx%d BGRA -> %dx%d -> JPEG quality %d, %d frames, CPU time of one core\n", kCameraWidth,
                kCameraHeight, scaled.width(), scaled.height(), media::JpegEncoder::quality, frames);
    std::printf("  scale   %6.3f ms/frame (median %.3f)\n", mean(scaling), median(scaling));
    std::printf("  encode  %6.3f ms/frame (median %.3f)\n", mean(encoding), median(encoding));
    std::printf("  total   %6.3f ms/frame (median %.3f), %.1f KiB a picture\n", mean(total), median(total),
                bytes / frames / 1024);
    return 0;
}
