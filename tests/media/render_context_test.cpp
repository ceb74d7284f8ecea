#include "media/encoding.h"
#include "media/platform_error.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using testing_support::TempDir;

struct YCbCr {
    double y, cb, cr;
};

// BT.709 matrix, full-range RGB in, limited-range (16-235, 16-240) YCbCr out.
YCbCr bt709Limited(int r, int g, int b)
{
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / 1.8556 / 255, 128 + 224 * (r - luma) / 1.5748 / 255};
}

// A writer whose pool lends the frames to draw into.
class RenderContextTest : public testing::Test {
protected:
    static constexpr int width = 64;
    static constexpr int height = 48;

    void SetUp() override
    {
        writer = media::makeVideoWriter(dir / "video.mp4");
        writer->addInput({width, height, 30, 2'000'000, 60});
        ASSERT_TRUE(writer->startWriting()) << writer->error().value_or("");
        render = media::makeRenderContext(width, height);
    }

    media::PixelBuffer draw(const std::vector<std::uint8_t>& rgba)
    {
        media::PixelBuffer buffer = writer->pixelBufferPool()->createPixelBuffer();
        render->render(rgba.data(), buffer);
        return buffer;
    }

    static void expectSample(const media::PixelBuffer& buffer, int x, int y, const YCbCr& expected, double tolerance)
    {
        SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
        EXPECT_NEAR(buffer.plane(0)[y * buffer.bytesPerRow(0) + x], expected.y, tolerance);
        EXPECT_NEAR(buffer.plane(1)[y / 2 * buffer.bytesPerRow(1) + x / 2], expected.cb, tolerance);
        EXPECT_NEAR(buffer.plane(2)[y / 2 * buffer.bytesPerRow(2) + x / 2], expected.cr, tolerance);
    }

    TempDir dir;
    std::unique_ptr<media::VideoWriter> writer;
    std::unique_ptr<media::RenderContext> render;
};

struct Colour {
    const char* name;
    std::uint8_t r, g, b, a;
};

TEST_F(RenderContextTest, SolidSlideBecomesItsBt709LimitedRangeValuesEverywhere)
{
    // Alpha varies on purpose: slides are opaque and alpha is ignored.
    const Colour colours[] = {
        {"black", 0, 0, 0, 255},      {"white", 255, 255, 255, 255}, {"red", 255, 0, 0, 255},
        {"green", 0, 255, 0, 0},      {"blue", 0, 0, 255, 128},      {"grey", 128, 128, 128, 255},
        {"mid", 200, 120, 40, 255},   {"teal", 30, 160, 170, 7},
    };
    for (const Colour& c : colours) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = c.r;
            rgba[i + 1] = c.g;
            rgba[i + 2] = c.b;
            rgba[i + 3] = c.a;
        }
        const media::PixelBuffer buffer = draw(rgba);
        const YCbCr expected = bt709Limited(c.r, c.g, c.b);
        for (int y = 0; y < height; y += 7)
            for (int x = 0; x < width; x += 5)
                expectSample(buffer, x, y, expected, 1.0);
    }
}

TEST_F(RenderContextTest, QuadrantsLandWhereTheSlideHasThem)
{
    // Top row first: red top left, green top right, blue bottom left, white bottom right.
    const std::uint8_t quadrant[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* colour = quadrant[y * 2 / height][x * 2 / width];
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            p[0] = colour[0];
            p[1] = colour[1];
            p[2] = colour[2];
            p[3] = 255;
        }
    const media::PixelBuffer buffer = draw(rgba);
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            const std::uint8_t* colour = quadrant[qy][qx];
            // Away from the edges, where chroma subsampling mixes neighbours.
            expectSample(buffer, qx * width / 2 + width / 4, qy * height / 2 + height / 4,
                         bt709Limited(colour[0], colour[1], colour[2]), 1.0);
        }
}

TEST_F(RenderContextTest, RefusesABufferOfAnotherSize)
{
    auto small = media::makeRenderContext(32, 24);
    std::vector<std::uint8_t> rgba(std::size_t(32) * 24 * 4);
    media::PixelBuffer buffer = writer->pixelBufferPool()->createPixelBuffer();
    EXPECT_THROW(small->render(rgba.data(), buffer), media::PlatformError);
    media::PixelBuffer empty;
    EXPECT_THROW(render->render(rgba.data(), empty), media::PlatformError);
}

} // namespace
