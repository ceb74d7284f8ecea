#include "media/capture.h"
#include "media/encoding.h"
#include "media/platform_error.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using testing_support::TempDir;

struct Rgb {
    int r, g, b;
};

struct YCbCr {
    double y, cb, cr;
};

// BT.709 matrix, full-range RGB in, limited-range (16-235, 16-240) YCbCr out.
YCbCr bt709Limited(Rgb c)
{
    const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return {16 + 219 * luma / 255, 128 + 224 * (c.b - luma) / 1.8556 / 255, 128 + 224 * (c.r - luma) / 1.5748 / 255};
}

// An RGBA slide whose pixel (x, y) is colour(x, y).
template <typename Colour>
std::vector<std::uint8_t> slide(int width, int height, Colour colour, std::uint8_t alpha = 255)
{
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(c.r);
            p[1] = std::uint8_t(c.g);
            p[2] = std::uint8_t(c.b);
            p[3] = alpha;
        }
    return rgba;
}

// A camera picture: BGRA rows, top first, with padding after each row as capture buffers have.
class CameraPicture final : public media::PixelImage {
public:
    template <typename Colour>
    CameraPicture(int width, int height, Colour colour) : width_(width), height_(height), bytes_(std::size_t(stride()) * height)
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Rgb c = colour(x, y);
                std::uint8_t* p = &bytes_[std::size_t(y) * stride() + std::size_t(x) * 4];
                p[0] = std::uint8_t(c.b);
                p[1] = std::uint8_t(c.g);
                p[2] = std::uint8_t(c.r);
                p[3] = 255;
            }
    }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return stride(); }
    const std::uint8_t* bgra() const override { return bytes_.data(); }

private:
    int stride() const { return width_ * 4 + 32; }
    int width_, height_;
    std::vector<std::uint8_t> bytes_;
};

// Pixel buffers of any frame size, from writers' pools.
class RenderContextTest : public testing::Test {
protected:
    media::PixelBuffer bufferFor(int width, int height)
    {
        auto& writer = writers[{width, height}];
        if (!writer) {
            writer = media::makeVideoWriter(dir / ("video-" + std::to_string(width) + "x" + std::to_string(height) + ".mp4"));
            writer->addInput({width, height, 30, 2'000'000, 60});
            EXPECT_TRUE(writer->startWriting()) << writer->error().value_or("");
        }
        return writer->pixelBufferPool()->createPixelBuffer();
    }

    media::PixelBuffer draw(int width, int height, const std::vector<std::uint8_t>& rgba,
                            const media::PixelImage* camera = nullptr)
    {
        media::PixelBuffer buffer = bufferFor(width, height);
        media::makeRenderContext(width, height)->render(rgba.data(), camera, buffer);
        return buffer;
    }

    static double lumaAt(const media::PixelBuffer& buffer, int x, int y)
    {
        return buffer.plane(0)[y * buffer.bytesPerRow(0) + x];
    }

    // Every luma and chroma sample of a gradient slide, against the conversion's definition.
    void expectGradient(int width);

    static void expectSample(const media::PixelBuffer& buffer, int x, int y, Rgb colour, double tolerance = 1.0)
    {
        SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
        const YCbCr expected = bt709Limited(colour);
        EXPECT_NEAR(lumaAt(buffer, x, y), expected.y, tolerance);
        EXPECT_NEAR(buffer.plane(1)[y / 2 * buffer.bytesPerRow(1) + x / 2], expected.cb, tolerance);
        EXPECT_NEAR(buffer.plane(2)[y / 2 * buffer.bytesPerRow(2) + x / 2], expected.cr, tolerance);
    }

    TempDir dir;
    std::map<std::pair<int, int>, std::unique_ptr<media::VideoWriter>> writers;
};

struct Colour {
    const char* name;
    Rgb rgb;
    std::uint8_t alpha;
};

TEST_F(RenderContextTest, SolidSlideBecomesItsBt709LimitedRangeValuesEverywhere)
{
    // Alpha varies on purpose: slides are opaque and alpha is ignored.
    const Colour colours[] = {
        {"black", {0, 0, 0}, 255},   {"white", {255, 255, 255}, 255}, {"red", {255, 0, 0}, 255},
        {"green", {0, 255, 0}, 0},   {"blue", {0, 0, 255}, 128},      {"grey", {128, 128, 128}, 255},
        {"mid", {200, 120, 40}, 255}, {"teal", {30, 160, 170}, 7},
    };
    for (const Colour& c : colours) {
        SCOPED_TRACE(c.name);
        const auto buffer = draw(64, 48, slide(64, 48, [&](int, int) { return c.rgb; }, c.alpha));
        for (int y = 0; y < 48; y += 7)
            for (int x = 0; x < 64; x += 5)
                expectSample(buffer, x, y, c.rgb);
    }
}

TEST_F(RenderContextTest, EveryPixelOfAGradientIncludingColumnsPastTheLastGroupOfEight)
{
    // Each width takes every path where the processor has it: 26 columns are converted 16 by
    // AVX2, 8 by SSE2 and 2 by the plain loop, and their 13 chroma samples filtered 8 by SSE2
    // and 5 by the plain loop; 50 columns give 25 chroma samples, 16 + 8 + 1.
    for (const int width : {26, 50})
        expectGradient(width);
}

void RenderContextTest::expectGradient(int width)
{
    const int height = 16;
    SCOPED_TRACE(std::to_string(width) + " columns");
    const auto colour = [](int x, int y) { return Rgb{x * 5 % 256, 255 - y * 15 % 256, (x * 37 + y * 11) % 256}; };
    const auto buffer = draw(width, height, slide(width, height, colour));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            EXPECT_NEAR(lumaAt(buffer, x, y), bt709Limited(colour(x, y)).y, 1.0) << x << "," << y;
    // Chroma as libswscale takes it: each row's pixel pairs averaged, then the rows reduced 2:1
    // by the bicubic kernel (B = 0, C = 0.6) centred between the pair's rows, the frame's edge
    // rows repeated beyond it.
    const auto kernel = [](double d) {
        d = std::abs(d);
        if (d < 1)
            return (8.4 * d * d * d - 14.4 * d * d + 6) / 6;
        if (d < 2)
            return (-3.6 * d * d * d + 18 * d * d - 28.8 * d + 14.4) / 6;
        return 0.0;
    };
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            double cb = 0, cr = 0, total = 0;
            for (int row = y - 3; row <= y + 4; ++row) {
                const double weight = kernel((row - (y + 0.5)) / 2);
                const int at = std::clamp(row, 0, height - 1);
                const YCbCr left = bt709Limited(colour(x, at)), right = bt709Limited(colour(x + 1, at));
                cb += weight * (left.cb + right.cb) / 2;
                cr += weight * (left.cr + right.cr) / 2;
                total += weight;
            }
            cb = std::clamp(cb / total, 0.0, 255.0);
            cr = std::clamp(cr / total, 0.0, 255.0);
            EXPECT_NEAR(buffer.plane(1)[y / 2 * buffer.bytesPerRow(1) + x / 2], cb, 1.0) << x << "," << y;
            EXPECT_NEAR(buffer.plane(2)[y / 2 * buffer.bytesPerRow(2) + x / 2], cr, 1.0) << x << "," << y;
        }
}

TEST_F(RenderContextTest, QuadrantsLandWhereTheSlideHasThem)
{
    // Top row first: red top left, green top right, blue bottom left, white bottom right.
    const Rgb quadrant[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    const int width = 64, height = 48;
    const auto buffer =
        draw(width, height, slide(width, height, [&](int x, int y) { return quadrant[y * 2 / height][x * 2 / width]; }));
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx)
            expectSample(buffer, qx * width / 2 + width / 4, qy * height / 2 + height / 4, quadrant[qy][qx]);
}

TEST_F(RenderContextTest, CameraPictureCoversTheTopRightBoxUnmirrored)
{
    // 320 × 240: the box is 76.8 × 57.6, from x = 227.2 to 304 and rows 16 to 73.6. A 4:3
    // camera picture fills it exactly, so its quadrants keep their places.
    const int width = 320, height = 240;
    const Rgb grey{128, 128, 128};
    const Rgb quadrant[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 0}}};
    const CameraPicture camera(64, 48, [&](int x, int y) { return quadrant[y / 24][x / 32]; });
    const auto buffer = draw(width, height, slide(width, height, [&](int, int) { return grey; }), &camera);

    const double left = 227.2, right = 304, top = 16, bottom = 73.6;
    const int middleX = int((left + right) / 2), middleY = int((top + bottom) / 2);
    expectSample(buffer, middleX - 12, middleY - 10, quadrant[0][0]);
    expectSample(buffer, middleX + 12, middleY - 10, quadrant[0][1]);
    expectSample(buffer, middleX - 12, middleY + 10, quadrant[1][0]);
    expectSample(buffer, middleX + 12, middleY + 10, quadrant[1][1]);
    // A pixel is in the box when its centre is.
    const double red = bt709Limited(quadrant[0][0]).y, slideLuma = bt709Limited(grey).y;
    EXPECT_NEAR(lumaAt(buffer, 227, 20), red, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 226, 20), slideLuma, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 303, 70), bt709Limited(quadrant[1][1]).y, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 304, 70), slideLuma, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 230, 16), red, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 230, 15), slideLuma, 1.0);
    EXPECT_NEAR(lumaAt(buffer, 230, 74), slideLuma, 1.0);
    // Elsewhere the slide is untouched.
    expectSample(buffer, 100, 100, grey);
    expectSample(buffer, 310, 200, grey);
}

TEST_F(RenderContextTest, CameraPictureIsScaledToCoverTheBoxAndCroppedAboutItsCentre)
{
    // 320 × 180 with a square 480 × 480 camera: scale 0.16, the scaled picture 76.8 high is
    // cut by 16.8 at the top and the bottom, i.e. 105 camera rows each. Only the green band
    // between them shows.
    const int width = 320, height = 180;
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    const CameraPicture camera(480, 480, [&](int, int y) { return y < 105 ? red : y < 375 ? green : blue; });
    const auto buffer = draw(width, height, slide(width, height, [&](int, int) { return white; }), &camera);
    // Box: x from 227.2 to 304, rows 16 to 59.2.
    for (int y : {16, 37, 58})
        for (int x : {227, 265, 303})
            EXPECT_NEAR(lumaAt(buffer, x, y), bt709Limited(green).y, 2.0) << x << "," << y;
    EXPECT_NEAR(lumaAt(buffer, 265, 59), bt709Limited(white).y, 1.0);
}

// Every byte of the three planes.
std::vector<std::uint8_t> planes(const media::PixelBuffer& buffer, int width, int height)
{
    std::vector<std::uint8_t> bytes;
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
        for (int y = 0; y < h; ++y)
            bytes.insert(bytes.end(), buffer.plane(p) + y * buffer.bytesPerRow(p), buffer.plane(p) + y * buffer.bytesPerRow(p) + w);
    }
    return bytes;
}

// The recorder converts a frame in parts as it reads it; the parts must add up to exactly the
// whole frame's conversion, camera box included, also when the camera picture changes size
// between frames.
TEST_F(RenderContextTest, ConvertingInRowPartsGivesTheWholeFramesBytes)
{
    const int width = 320, height = 240;
    const auto rgba = slide(width, height, [](int x, int y) { return Rgb{(x * 7 + y) % 256, (y * 3) % 256, (x ^ y) % 256}; });
    const CameraPicture wide(64, 48, [](int x, int y) { return Rgb{x * 4, y * 5, 128}; });
    const CameraPicture square(50, 50, [](int x, int y) { return Rgb{200, x * 5, y * 5}; });
    auto context = media::makeRenderContext(width, height);
    for (const media::PixelImage* camera : {static_cast<const media::PixelImage*>(nullptr), static_cast<const media::PixelImage*>(&wide),
                                            static_cast<const media::PixelImage*>(&square)}) {
        const auto whole = planes(draw(width, height, rgba, camera), width, height);
        for (int part : {2, 6, 16, 100, 240}) {
            SCOPED_TRACE("camera " + std::string(camera ? std::to_string(camera->width()) : "none") + ", parts of " +
                         std::to_string(part) + " rows");
            media::PixelBuffer buffer = bufferFor(width, height);
            for (int row = 0; row < height; row += part) {
                const int rows = std::min(part, height - row);
                context->renderRows(rgba.data() + std::size_t(row) * width * 4, row, rows, camera, buffer);
            }
            EXPECT_EQ(planes(buffer, width, height), whole);
        }
    }
}

// The recorder converts only the parts of a frame that changed and copies the others from the
// picture before: with the chroma rows on either side of each boundary finished after the
// copies, the picture is the whole frame's conversion, byte for byte.
TEST_F(RenderContextTest, ConvertedAndCopiedPartsGiveTheWholeFramesBytes)
{
    const int width = 64, height = 96;
    const auto before = slide(width, height, [](int x, int y) { return Rgb{(x * 9 + y * 5) % 256, (y * 11) % 256, 90}; });
    const CameraPicture camera(40, 30, [](int x, int y) { return Rgb{x * 6, 250 - y * 8, 30}; });
    struct Case {
        const char* name;
        int part;                 // rows a part
        std::vector<int> changed; // the parts that differ from the picture before
    };
    const Case cases[] = {
        {"the first part", 16, {0}}, {"a middle part", 16, {2}}, {"the last part", 16, {5}},
        {"two parts apart", 16, {1, 4}}, {"two neighbours", 16, {2, 3}}, {"every part", 16, {0, 1, 2, 3, 4, 5}},
        // Parts of one row pair: a changed part's chroma reaches over two copied parts each side.
        {"row pairs", 2, {0, 7, 9, 30, 47}},
    };
    for (const Case& c : cases)
        for (const media::PixelImage* over : {static_cast<const media::PixelImage*>(nullptr),
                                              static_cast<const media::PixelImage*>(&camera)}) {
            SCOPED_TRACE(std::string(c.name) + (over ? ", with the camera" : ""));
            auto context = media::makeRenderContext(width, height);
            media::PixelBuffer previous = bufferFor(width, height);
            context->render(before.data(), over, previous);
            auto after = before;
            for (int changed : c.changed)
                for (int y = changed * c.part; y < (changed + 1) * c.part; ++y)
                    for (int x = 0; x < width; ++x)
                        after[(std::size_t(y) * width + x) * 4 + (x + y) % 3] ^= 0xa5;

            media::PixelBuffer buffer = bufferFor(width, height);
            for (int row = 0, index = 0; row < height; row += c.part, ++index) {
                if (std::find(c.changed.begin(), c.changed.end(), index) == c.changed.end())
                    buffer.copyRows(previous, row, c.part);
                else
                    context->renderRows(after.data() + std::size_t(row) * width * 4, row, c.part, over, buffer);
            }
            context->finishRows(buffer);
            EXPECT_EQ(planes(buffer, width, height), planes(draw(width, height, after, over), width, height));
        }
}

TEST_F(RenderContextTest, RefusesRowsThatAreNotWholeRowPairsOfTheFrame)
{
    auto context = media::makeRenderContext(32, 24);
    std::vector<std::uint8_t> rgba(std::size_t(32) * 24 * 4);
    media::PixelBuffer buffer = bufferFor(32, 24);
    const std::pair<int, int> ranges[] = {{1, 2}, {0, 3}, {0, 0}, {-2, 4}, {22, 4}, {0, 26}};
    for (auto [first, count] : ranges)
        EXPECT_THROW(context->renderRows(rgba.data(), first, count, nullptr, buffer), media::PlatformError)
            << first << " + " << count;
    EXPECT_NO_THROW(context->renderRows(rgba.data(), 22, 2, nullptr, buffer));
}

TEST_F(RenderContextTest, RefusesABufferOfAnotherSize)
{
    auto small = media::makeRenderContext(32, 24);
    std::vector<std::uint8_t> rgba(std::size_t(32) * 24 * 4);
    media::PixelBuffer buffer = bufferFor(64, 48);
    EXPECT_THROW(small->render(rgba.data(), buffer), media::PlatformError);
    media::PixelBuffer empty;
    EXPECT_THROW(small->render(rgba.data(), empty), media::PlatformError);
}

} // namespace
