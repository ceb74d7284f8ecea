/*
 * Exercises the camera preview from the bytes it writes down to single pixels. Packets go to a
 * temporary file that is read back and either checked byte by byte or split by parsePackets, while
 * pictures are built in memory, scaled, encoded as JPEG and decoded again for comparison. Lossless
 * steps are compared exactly, or within one level where rounding may differ; JPEG colours get a
 * tolerance of 6. The throttle tests share one driver, which replaces the clock with a scripted
 * queue and checks both the packets sent and the clock readings used after each frame.
 */
#include "camera/packet.h"
#include "camera/preview.h"
#include "camera/packets.h"
#include "media/image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using camera_testing::decodeJpeg;
using camera_testing::parsePackets;
using Time = std::chrono::system_clock::time_point;

// An unlinked file: large packets need no reader on the other side, and it reads back whole.
class OutputFile {
public:
    OutputFile() : file_(std::tmpfile()) {}
    // Closing is the whole cleanup, since std::tmpfile's file disappears with it. A descriptor
    // taken from fd() is dead after this, so the object must outlive whatever writes to it.
    ~OutputFile() { std::fclose(file_); }
    int fd() const { return fileno(file_); }
    std::string contents() const
    {
        std::string bytes;
        char chunk[65536];
        ssize_t n;
        // pread takes its own offset and leaves the descriptor's position alone, so a test can
        // read everything so far and later writes still land at the end. The loop stops at end of
        // file (0) or on an error (-1), returning what it had read by then.
        for (off_t at = 0; (n = ::pread(fd(), chunk, sizeof chunk, at)) > 0; at += n)
            bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }

private:
    std::FILE* file_;
};

// Takes its colour as red, green, blue but stores blue, green, red, opaque alpha.
std::shared_ptr<media::BgraImage> solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    auto image = std::make_shared<media::BgraImage>(width, height);
    std::uint8_t* p = image->bgra();
    // Walks the picture as one run of width × height pixels without consulting bytesPerRow, so it
    // relies on BgraImage rows having no padding.
    for (int i = 0; i < width * height; ++i, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    }
    return image;
}

TEST(PreviewPacket, FramesKindLengthAndPayload)
{
    // The length bytes are little-endian: 0x010203 is written as 03 02 01 00, and the largest
    // payload, 0x400000 (4,194,304 bytes), as 00 00 40 00. The last two rows sit on either side of
    // that limit.
    struct Case {
        std::size_t size;
        bool written;
        std::uint8_t length[4];
    } cases[] = {
        {0, true, {0, 0, 0, 0}},
        {0x0102'03, true, {0x03, 0x02, 0x01, 0}},
        {camera::maximumPayload, true, {0x00, 0x00, 0x40, 0x00}},
        {camera::maximumPayload + 1, false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> payload(c.size, 0xAB);
        OutputFile out;
        camera::packet(camera::PreviewPacketKind::frame, payload, out.fd());
        std::string bytes = out.contents();
        // An oversized payload must leave the file empty. A header without its payload would make
        // a reader take the next packet's bytes for this one's.
        if (!c.written) {
            EXPECT_TRUE(bytes.empty()) << c.size;
            continue;
        }
        // One kind byte and four length bytes come before the payload. This has to be an ASSERT,
        // because the checks below index into those five bytes.
        ASSERT_EQ(bytes.size(), 5 + c.size);
        EXPECT_EQ(bytes[0], 1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(static_cast<unsigned char>(bytes[1 + i]), c.length[i]) << c.size << " byte " << i;
        // Looks for the first byte after the header that is not the fill value. For the empty
        // payload the search starts at the end of the string and finds nothing, which passes too.
        EXPECT_EQ(bytes.find_first_not_of('\xAB', 5), std::string::npos);
    }
}

TEST(PreviewPacket, StatusCarriesTheMessageWithFixedFlags)
{
    OutputFile out;
    // Two messages in a row on one descriptor also show that the first packet's length leads
    // exactly to the start of the second.
    camera::status("Camera disconnected", out.fd());
    camera::status("POSIX error 2 (No such file or directory): /dev/video0", out.fd());
    auto stream = parsePackets(out.contents());
    ASSERT_TRUE(stream.complete);
    ASSERT_EQ(stream.packets.size(), 2u);
    const char* messages[] = {"Camera disconnected", "POSIX error 2 (No such file or directory): /dev/video0"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stream.packets[i].kind, 2);
        EXPECT_NE(stream.packets[i].payload.back(), '\n');
        auto object = nlohmann::json::parse(stream.packets[i].payload);
        // Comparing whole objects makes a missing or an additional key fail as well as a wrong
        // value; the order of the keys does not matter.
        EXPECT_EQ(object, (nlohmann::json{{"supported", true}, {"active", false}, {"starting", false},
                                          {"error", messages[i]}}));
    }
}

TEST(PreviewScale, FitsInside640By360WithoutEnlarging)
{
    // The factor is the smallest of 640 / width, 360 / height and 1. For 4000×10 that is 640 /
    // 4000 = 0.16, and the height 10 × 0.16 = 1.6 rounds to 2.
    struct Case {
        int width, height;
        double factor;
        media::ImageSize size;
    } cases[] = {
        {640, 480, 0.75, {480, 360}},
        {1280, 720, 0.5, {640, 360}},
        {1920, 1080, 1.0 / 3, {640, 360}},
        {320, 240, 1, {320, 240}},
        {640, 360, 1, {640, 360}},
        {1080, 1920, 0.1875, {203, 360}}, // 202.5 rounds up
        {4000, 10, 0.16, {640, 2}},
    };
    for (const auto& c : cases) {
        double factor = camera::scaleFactor(c.width, c.height);
        EXPECT_DOUBLE_EQ(factor, c.factor) << c.width << "x" << c.height;
        EXPECT_EQ(media::scaledSize(c.width, c.height, factor), c.size) << c.width << "x" << c.height;
    }
    // A side never shrinks to nothing: 3 × 0.0001 would round to 0 and is raised to 1, while 10000
    // × 0.0001 is 1 already.
    EXPECT_EQ(media::scaledSize(10000, 3, 0.0001), (media::ImageSize{1, 1}));
}

TEST(PreviewImage, ScalesAndEncodesInBlueGreenRedOrder)
{
    // Left half red, right half blue: a swapped channel order or a mirrored scale shows.
    media::BgraImage source(1280, 720);
    auto red = solid(640, 720, 255, 0, 0);
    auto blue = solid(640, 720, 0, 0, 255);
    for (int y = 0; y < 720; ++y) {
        // Each picture's rows are found through its own bytesPerRow. The blue half starts 640 × 4
        // = 2560 bytes into the row.
        std::uint8_t* row = source.bgra() + y * source.bytesPerRow();
        std::copy_n(red->bgra() + y * red->bytesPerRow(), 640 * 4, row);
        std::copy_n(blue->bgra() + y * blue->bytesPerRow(), 640 * 4, row + 640 * 4);
    }
    media::BgraImage scaled;
    ASSERT_TRUE(media::scaleImage(source, 0.5, scaled));
    ASSERT_EQ(scaled.width(), 640);
    ASSERT_EQ(scaled.height(), 360);

    media::JpegEncoder encoder;
    auto jpeg = encoder.encode(scaled);
    ASSERT_TRUE(jpeg);
    std::string bytes(jpeg->begin(), jpeg->end());
    // A JFIF APP0 segment right after the start marker: decoders read the colours as sRGB.
    EXPECT_EQ(bytes.substr(2, 2), "\xFF\xE0");
    // The explicit count of 5 keeps the NUL that ends the identifier; a plain literal would
    // compare four characters against five.
    EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF", 5));
    auto decoded = decodeJpeg(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 360);
    EXPECT_EQ(decoded->subsampling, TJSAMP_420);
    // The decoded picture is packed RGB, three bytes a pixel. The row length 640 is fixed here, so
    // this helper does not fit the 480-pixel picture decoded further down.
    auto pixel = [&](int x, int y) { return &decoded->rgb[(static_cast<std::size_t>(y) * 640 + x) * 3]; };
    // Both columns lie far from the seam at x = 320, where JPEG's blocks and halved colour
    // resolution blend red into blue.
    struct Sample {
        int x;
        int rgb[3];
    } samples[] = {{100, {255, 0, 0}}, {540, {0, 0, 255}}};
    for (const auto& s : samples)
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(pixel(s.x, 180)[i], s.rgb[i], 6) << "x " << s.x << " channel " << i;

    // The encoder and the scaled picture serve the next, smaller frame as well.
    ASSERT_TRUE(media::scaleImage(*solid(640, 480, 0, 255, 0), 0.75, scaled));
    auto second = encoder.encode(scaled);
    ASSERT_TRUE(second);
    auto green = decodeJpeg(std::string(second->begin(), second->end()));
    ASSERT_TRUE(green);
    EXPECT_EQ(green->width, 480);
    // Channel 1 of the first pixel is its green; one sample will do, as the picture is flat.
    EXPECT_NEAR(green->rgb[1], 255, 6);
}

// Every camera size the preview meets scales a flat colour to exactly that colour, whatever
// the ratio (libyuv's ARGB filter made white 253 at 640×480 → 480×360).
TEST(PreviewImage, FlatColoursStayExactAtEveryRatio)
{
    // The extremes reach the one-pixel minimum: 16384×1 has the factor 0.0390625 and becomes
    // 640×1. 641×361 barely shrinks, to 639×360, so its output pixels straddle source pixels at
    // ever-changing offsets.
    const media::ImageSize sizes[] = {{640, 480}, {1000, 700}, {641, 361}, {1080, 1920}, {1920, 1080},
                                      {1280, 720}, {3000, 3000}, {16384, 1}, {1, 4000}, {7, 361}};
    const std::uint8_t colours[][3] = {{255, 255, 255}, {128, 128, 128}, {10, 200, 30}, {0, 0, 0}};
    // Shared by every size and colour, so a scale that left bytes of the previous, differently
    // sized picture behind would show.
    media::BgraImage scaled;
    for (const auto& size : sizes)
        for (const auto& c : colours) {
            const double factor = camera::scaleFactor(size.width, size.height);
            ASSERT_TRUE(media::scaleImage(*solid(size.width, size.height, c[0], c[1], c[2]), factor, scaled));
            ASSERT_EQ((media::ImageSize{scaled.width(), scaled.height()}),
                      media::scaledSize(size.width, size.height, factor));
            const std::uint8_t bgra[4] = {c[2], c[1], c[0], 255};
            const std::uint8_t* p = scaled.bgra();
            // Checks every byte, alpha included, with i % 4 choosing the channel. This too counts
            // on the scaled rows being packed.
            for (int i = 0; i < scaled.width() * scaled.height() * 4; ++i)
                ASSERT_EQ(p[i], bgra[i % 4]) << size.width << "x" << size.height << " byte " << i << " colour "
                                             << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
        }
}

// A source picture whose rows are longer than its pixels (a camera's padded lines).
class PaddedImage final : public media::PixelImage {
public:
    // Everything starts as 0xFF, so the padding stays white once the pixels are painted. A width
    // of 1280 with 36 bytes of padding gives rows of 5156 bytes.
    PaddedImage(int width, int height, int padding)
        : width_(width), height_(height), stride_(width * 4 + padding), bytes_(std::size_t(stride_) * height, 0xFF)
    {
    }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int bytesPerRow() const override { return stride_; }
    const std::uint8_t* bgra() const override { return bytes_.data(); }
    std::uint8_t* pixel(int x, int y) { return &bytes_[std::size_t(y) * stride_ + std::size_t(x) * 4]; }

private:
    // stride_ must stay declared before bytes_: members are initialised in declaration order, and
    // the buffer's size is computed from stride_.
    int width_, height_, stride_;
    std::vector<std::uint8_t> bytes_;
};

// Each pixel is the average of the area it covers: fine stripes become their mean, a sharp
// edge stays where it was, and what lies past a row's pixels is never read into the picture.
TEST(PreviewImage, ScalingAveragesTheAreaEachPixelCovers)
{
    // The pictures are functions of the coordinates; lambdas without captures convert to these
    // plain pointers. Halved stripes average (0 + 255) / 2 = 127.5, expected as 128, and one white
    // column in three gives 255 / 3 = 85.
    struct Case {
        const char* name;
        int width, height;
        double factor;
        int (*value)(int x, int y); // the source's grey level at a pixel
        int (*expected)(int x, int y);
    } cases[] = {
        {"one-pixel columns, halved", 1280, 720, 0.5, [](int x, int) { return x % 2 ? 255 : 0; },
         [](int, int) { return 128; }},
        {"one-pixel rows, halved", 1280, 720, 0.5, [](int, int y) { return y % 2 ? 255 : 0; },
         [](int, int) { return 128; }},
        {"one column in three, a third", 1920, 1080, 1.0 / 3, [](int x, int) { return x % 3 ? 0 : 255; },
         [](int, int) { return 85; }},
        // At 0.75 an output pixel covers 4/3 of a source pixel: left of the edge at 320 black,
        // from 240 on white, the pixel across it (none: 320 × 0.75 = 240 is a pixel edge).
        {"an edge, three quarters", 640, 480, 0.75, [](int x, int) { return x < 320 ? 0 : 255; },
         [](int x, int) { return x < 240 ? 0 : 255; }},
        // At 0.5 the edge at 101 falls inside output pixel 50: half black, half white.
        {"an edge inside a pixel", 1280, 720, 0.5, [](int x, int) { return x < 101 ? 0 : 255; },
         [](int x, int) { return x < 50 ? 0 : x == 50 ? 128 : 255; }},
    };
    media::BgraImage scaled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaddedImage source(c.width, c.height, 36); // the padding 0xFF: white, where it leaked
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                std::uint8_t* p = source.pixel(x, y);
                p[0] = p[1] = p[2] = std::uint8_t(c.value(x, y));
                p[3] = 255;
            }
        ASSERT_TRUE(media::scaleImage(source, c.factor, scaled));
        for (int y = 0; y < scaled.height(); ++y)
            for (int x = 0; x < scaled.width(); ++x) {
                const std::uint8_t* p = scaled.bgra() + std::size_t(y) * scaled.bytesPerRow() + std::size_t(x) * 4;
                // One level of tolerance lets a mean such as 127.5 round either way. Alpha is 255
                // throughout the source, so its average must be exact.
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(p[k], c.expected(x, y), 1) << "pixel " << x << "," << y << " channel " << k;
                ASSERT_EQ(p[3], 255);
            }
    }
}

// Refusal is reported through the return value, for a picture without pixels as well as for a
// factor of zero.
TEST(PreviewImage, RefusesEmptyPictures)
{
    media::BgraImage empty;
    media::BgraImage into;
    EXPECT_FALSE(media::scaleImage(empty, 0.5, into));
    EXPECT_FALSE(media::scaleImage(*solid(4, 4, 0, 0, 0), 0, into));
    EXPECT_FALSE(media::JpegEncoder().encode(empty));
}

// Each frame lists the clock readings it takes: one to test it against `last`, and a fresh
// one when it is accepted.
struct Step {
    // Offsets from the origin set in drive(); they may be negative, for a clock that was turned
    // back.
    std::vector<std::chrono::nanoseconds> readings;
    std::shared_ptr<const media::PixelImage> picture;
    bool sent;
};

// Runs the steps through one Preview, so the throttle's state carries over from each frame to the
// next and the order of the steps matters.
void drive(const std::vector<Step>& steps)
{
    // Far enough after the epoch that a reading of -1h is still an ordinary time, well clear of
    // the Time{} an exhausted queue returns.
    const Time origin = Time{} + std::chrono::hours(24 * 365 * 50);
    std::deque<Time> readings;
    for (const auto& step : steps)
        for (auto r : step.readings)
            readings.push_back(origin + r);
    OutputFile out;
    // The clock takes the queue by reference, so the queue is declared before the preview and
    // outlives it. front() on an empty deque is undefined, hence the check.
    camera::Preview preview(out.fd(), [&readings] {
        Time next = readings.empty() ? Time{} : readings.front();
        if (!readings.empty())
            readings.pop_front();
        return next;
    });
    std::size_t sent = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::size_t before = readings.size();
        // The checks that follow rely on captureOutput having written its packet by the time it
        // returns.
        preview.captureOutput({steps[i].picture});
        // The queue's shrinkage is the number of readings taken. A frame that reads once too often
        // would also shift the times of the frames after it.
        EXPECT_EQ(before - readings.size(), steps[i].readings.size()) << "clock readings of frame " << i;
        // The file keeps growing, so the whole stream is parsed again and compared with the
        // running total, not with this frame alone.
        auto packets = parsePackets(out.contents()).packets;
        if (steps[i].sent)
            ++sent;
        EXPECT_EQ(packets.size(), sent) << "after frame " << i;
    }
}

TEST(PreviewThrottle, SendsAtMostOneFrameEveryFifteenthOfASecond)
{
    const auto I = camera::frameInterval;
    auto picture = solid(64, 48, 10, 20, 30);
    // `last` moves only with an accepted frame. Once it is 2I + 20 ms, the readings 2I + 10 ms and
    // -1h lie before it and are refused without changing it, so 3I + 20 ms is exactly one interval
    // later and passes.
    drive({
        {{0ms, 0ms}, picture, true},                    // the first frame is always accepted
        {{I - 1ms}, picture, false},
        {{I - 1ns}, picture, false},
        {{I, I}, picture, true},                        // exactly 1/15 s later
        {{2 * I + 10ms}, nullptr, false},               // no picture: `last` stays at I
        {{2 * I + 20ms, 2 * I + 20ms}, picture, true},
        {{2 * I + 10ms}, picture, false},               // the clock went back
        {{-1h}, picture, false},
        {{3 * I + 20ms, 3 * I + 20ms}, picture, true},
    });
}

TEST(PreviewThrottle, MeasuresFromAFreshReadingAndCountsFailedFrames)
{
    const auto I = camera::frameInterval;
    auto picture = solid(64, 48, 10, 20, 30);
    drive({
        {{0ms, 50ms}, picture, true},                   // encoding took 50 ms: `last` is 50 ms
        {{50ms + I - 1ms}, picture, false},
        {{50ms + I, 60ms + I}, std::make_shared<media::BgraImage>(), false}, // accepted, not encodable
        {{60ms + 2 * I - 1ms}, picture, false},         // the failed frame used its slot
        {{60ms + 2 * I, 60ms + 2 * I}, picture, true},
    });
}

TEST(PreviewThrottle, SendsScaledJpegPictures)
{
    OutputFile out;
    // No clock is passed here; the first frame is accepted whatever the time.
    camera::Preview preview(out.fd());
    preview.captureOutput({solid(1920, 1080, 0, 128, 255)});
    auto stream = parsePackets(out.contents());
    ASSERT_TRUE(stream.complete);
    ASSERT_EQ(stream.packets.size(), 1u);
    EXPECT_EQ(stream.packets[0].kind, 1);
    auto jpeg = decodeJpeg(stream.packets[0].payload);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 640);
    EXPECT_EQ(jpeg->height, 360);
    // Three different channel values make a swap of red and blue visible through the whole path
    // from capture to packet.
    EXPECT_NEAR(jpeg->rgb[0], 0, 6);
    EXPECT_NEAR(jpeg->rgb[1], 128, 6);
    EXPECT_NEAR(jpeg->rgb[2], 255, 6);
}

} // namespace
