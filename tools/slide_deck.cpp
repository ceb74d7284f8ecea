/*
 * Paints the demo's frames in memory as packed RGBA words, with no graphics library. Image
 * supplies clipped rectangles, and circles, text and the counter are all built from them.
 * SlideDeck paints its slides once in the constructor and then repaints just the counter, while
 * MotionDeck recomputes its whole image for each frame. Both return a view into their own pixels,
 * which a later call to frame() overwrites, so a caller must finish with one frame before asking
 * for the next.
 */
#include "slide_deck.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

namespace demo {
namespace {

// Pixels are handled as 32-bit words whose memory order is R, G, B, A.
static_assert(std::endian::native == std::endian::little, "RGBA words assume a little-endian host");

using Pixel = std::uint32_t;

// Each component must be 0 to 255, or it spills into the next channel. Alpha is set to opaque:
// rgb(20, 20, 24) gives 0xff181414.
constexpr Pixel rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return r | g << 8 | b << 16 | 0xff00'0000u;
}

constexpr Pixel kWhite = rgb(255, 255, 255);
constexpr Pixel kCounterBox = rgb(20, 20, 24);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;

    // The cast comes first so that the product is computed in size_t and cannot overflow int.
    Image(int w, int h, Pixel fill) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}

    // Does no range check: y must lie within 0 to height - 1, which fillRect ensures by clipping.
    Pixel* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width; }

    std::span<const std::uint8_t> bytes() const
    {
        return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * sizeof(Pixel)};
    }

    // Clipped, so that layouts computed for big frames stay safe on tiny ones.
    void fillRect(int x, int y, int w, int h, Pixel color)
    {
        // A rectangle at x = -3 with w = 10 is cut to columns 0 to 6. Where nothing overlaps
        // horizontally x1 falls below x0, and the max() in the fill turns that into an empty
        // range.
        int x0 = std::max(x, 0), x1 = std::min(x + w, width);
        int y0 = std::max(y, 0), y1 = std::min(y + h, height);
        for (int yy = y0; yy < y1; ++yy)
            std::fill(row(yy) + x0, row(yy) + std::max(x0, x1), color);
    }

    void fillCircle(int cx, int cy, int radius, Pixel color)
    {
        // Draws one horizontal strip per row, widening half while the point still lies within the
        // radius. Radius 2 gives strips 1, 3, 5, 3 and 1 pixels wide; radius 0 gives a single
        // pixel.
        for (int dy = -radius; dy <= radius; ++dy) {
            int half = 0;
            while ((half + 1) * (half + 1) + dy * dy <= radius * radius)
                ++half;
            fillRect(cx - half, cy + dy, 2 * half + 1, 1, color);
        }
    }
};

// A 5×7 bitmap font, one byte per row, the leftmost column in bit 4.
struct Glyph {
    char character;
    std::array<std::uint8_t, 7> rows;
};

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// One more than the glyph width, which leaves a blank column between characters.
constexpr int kGlyphAdvance = 6;

constexpr Glyph kFont[] = {
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11100, 0b10010, 0b10001, 0b10001, 0b10001, 0b10010, 0b11100}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
};

// Characters outside the font (the space among them) leave a gap.
const Glyph* findGlyph(char c)
{
    for (const Glyph& glyph : kFont)
        if (glyph.character == c)
            return &glyph;
    return nullptr;
}

// The last character's blank column is not counted, so text can be aligned exactly at the right:
// four characters at scale 2 take (24 - 1) * 2 = 46 pixels.
int textWidth(std::string_view text, int scale)
{
    return text.empty() ? 0 : (static_cast<int>(text.size()) * kGlyphAdvance - 1) * scale;
}

void drawText(Image& image, int x, int y, int scale, std::string_view text, Pixel color)
{
    for (char c : text) {
        if (const Glyph* glyph = findGlyph(c)) {
            // Column gx is read from bit 4 - gx, so the top row of '1', 0b00100, lights column 2.
            // Each lit bit becomes a square of scale by scale pixels.
            for (int gy = 0; gy < kGlyphHeight; ++gy)
                for (int gx = 0; gx < kGlyphWidth; ++gx)
                    if (glyph->rows[gy] >> (kGlyphWidth - 1 - gx) & 1)
                        image.fillRect(x + gx * scale, y + gy * scale, scale, scale, color);
        }
        // Advances for unknown characters too; this is what makes the gap.
        x += kGlyphAdvance * scale;
    }
}

int decimalDigits(std::int64_t value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// The frame number in the bottom-right corner. Its box has a fixed size and is repainted
// whole each frame, so it can be drawn over whatever the previous frame left in a buffer.
class Counter {
public:
    // The highest index is frameCount - 1, so 10001 frames need five digits. The inner max() keeps
    // an empty run from passing -1. An index with more digits than this would spill out of the box
    // and leave pixels that later repaints miss.
    Counter(int width, int height, std::int64_t frameCount)
        : digits_(std::max(4, decimalDigits(std::max<std::int64_t>(frameCount - 1, 0))))
    {
        // In units of scale_, the text is digits * 6 - 1 wide and the padding adds 2 on either
        // side: 27 for four digits.
        int cells = digits_ * kGlyphAdvance + 3; // the glyphs plus the box's padding
        // The text takes at most a tenth of the height and the box half the width, but scale never
        // drops below 1. At 1920x1080 with four digits this is min(15, 35) = 15, giving a box of
        // 405 by 165 at (1485, 885).
        scale_ = std::max(1, std::min(height / (10 * kGlyphHeight), width / 2 / cells));
        padding_ = 2 * scale_;
        boxWidth_ = textWidth(std::string(digits_, '0'), scale_) + 2 * padding_;
        boxHeight_ = kGlyphHeight * scale_ + 2 * padding_;
        x_ = width - boxWidth_ - padding_;
        y_ = height - boxHeight_ - padding_;
    }

    void draw(Image& image, std::int64_t index) const
    {
        std::string text = std::to_string(index);
        // Tested before subtracting because the difference is unsigned and would wrap for longer
        // text.
        if (static_cast<int>(text.size()) < digits_)
            text.insert(0, digits_ - text.size(), '0');
        image.fillRect(x_, y_, boxWidth_, boxHeight_, kCounterBox);
        drawText(image, x_ + padding_, y_ + padding_, scale_, text, kWhite);
    }

private:
    int digits_;
    int scale_ = 1;
    int padding_ = 2;
    int boxWidth_ = 0;
    int boxHeight_ = 0;
    int x_ = 0;
    int y_ = 0;
};

// Deterministic, so that two runs (and the --dump file) hold the same pictures.
class Random {
public:
    // The low bit is forced on because a xorshift state of zero would stay zero forever.
    explicit Random(std::uint32_t seed) : state_(seed * 2654435761u | 1) {}

    std::uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    // Proportional rather than modulo, so a slide has the same layout at every frame size.
    int between(int low, int high)
    {
        // The draw happens even when the range is empty, so later draws do not shift. The result
        // stays below high: a fraction of 512 between 100 and 300 gives 200. The product is 64-bit
        // to avoid overflow.
        auto fraction = static_cast<std::int64_t>(next() % 1024);
        return high <= low ? low : low + static_cast<int>(fraction * (high - low) / 1024);
    }

private:
    std::uint32_t state_;
};

constexpr Pixel kBackgrounds[] = {rgb(28, 58, 120), rgb(18, 104, 96), rgb(112, 48, 98), rgb(170, 112, 30)};
constexpr Pixel kShapeColors[] = {rgb(240, 200, 60), rgb(230, 90, 70),  rgb(90, 200, 240),
                                  rgb(120, 220, 120), rgb(245, 245, 245), rgb(200, 120, 230)};
constexpr int kSlideCount = std::size(kBackgrounds);
constexpr int kSecondsPerSlide = 2;

Pixel darker(Pixel color)
{
    // Halves the three channels at once. Clearing each channel's lowest bit first stops it from
    // sliding into the top of its neighbour; alpha is then restored. rgb(28, 58, 120) becomes
    // rgb(14, 29, 60).
    return ((color & 0x00fe'fefe) >> 1) | 0xff00'0000u;
}

void drawTitleBar(Image& slide, int number, Pixel background)
{
    int barHeight = std::max(1, slide.height / 8);
    slide.fillRect(0, 0, slide.width, barHeight, darker(background));
    // Text fills about half of the bar: a height of 1080 gives a bar of 135, scale 9 and textY 36.
    // textY also serves as the side margin.
    int scale = std::max(1, barHeight / 2 / kGlyphHeight);
    int textY = (barHeight - kGlyphHeight * scale) / 2;
    drawText(slide, textY, textY, scale, "SLIDE " + std::to_string(number) + " OF " + std::to_string(kSlideCount),
             kWhite);
    std::string_view brand = "PELLORI DEMO";
    drawText(slide, slide.width - textWidth(brand, scale) - textY, textY, scale, brand, kWhite);
}

// Bullet points as a slide shows them: a dot and a bar standing for a line of text.
void drawBullets(Image& slide, Random& random)
{
    int top = slide.height / 8 + slide.height / 12;
    int lineHeight = std::max(2, slide.height / 14);
    int dot = std::max(1, lineHeight / 5);
    for (int line = 0; line < 4; ++line) {
        int y = top + line * lineHeight;
        slide.fillCircle(slide.width / 16, y + dot, dot, kWhite);
        // One draw per line. The bar is 2 * dot high and starts at y, so its middle lines up with
        // the circle centred at y + dot.
        int length = random.between(slide.width / 6, slide.width * 2 / 5);
        slide.fillRect(slide.width / 16 + 3 * dot, y, length, 2 * dot, rgb(220, 220, 220));
    }
}

void drawShapes(Image& slide, Random& random)
{
    int left = slide.width / 2;
    int top = slide.height / 6;
    // Subtracting size from the position limits below keeps shapes inside the frame. At 1920x1080
    // size is 216, x runs from 960 to 1703 and y from 180 to 683.
    int size = std::max(2, std::min(slide.width, slide.height) / 5);
    for (int shape = 0; shape < 5; ++shape) {
        Pixel color = kShapeColors[random.next() % std::size(kShapeColors)];
        int x = random.between(left, slide.width - size);
        int y = random.between(top, slide.height - size - slide.height / 6);
        // Shapes 0, 2 and 4 are rectangles, 1 and 3 circles. A circle's radius is at most half of
        // size, so it fits the same square.
        if (shape % 2 == 0)
            slide.fillRect(x, y, random.between(size / 2, size), random.between(size / 2, size), color);
        else
            slide.fillCircle(x + size / 2, y + size / 2, random.between(size / 4, size / 2), color);
    }
}

// index selects the background directly and must be below kSlideCount.
Image renderSlide(int width, int height, int index)
{
    Pixel background = kBackgrounds[index];
    Image slide(width, height, background);
    // Bullets and shapes share this generator, so changing how many numbers the bullets draw also
    // changes the shapes.
    Random random(static_cast<std::uint32_t>(index + 1));
    drawTitleBar(slide, index + 1, background);
    drawBullets(slide, random);
    drawShapes(slide, random);
    return slide;
}

class SlideDeck final : public FrameSource {
public:
    // fps must be at least 1, since frame() divides by framesPerSlide_.
    SlideDeck(int width, int height, int fps, std::int64_t frameCount)
        : counter_(width, height, frameCount), framesPerSlide_(static_cast<std::int64_t>(fps) * kSecondsPerSlide)
    {
        // Each slide is painted once; a frame then costs only the counter's repaint.
        for (int index = 0; index < kSlideCount; ++index)
            slides_.push_back(renderSlide(width, height, index));
    }

    std::span<const std::uint8_t> frame(std::int64_t index) override
    {
        // At 30 fps a slide lasts 60 frames: frame 150 shows the third slide, and frame 240 starts
        // over with the first. The reference matters, as the counter is painted into the stored
        // slide itself.
        Image& slide = slides_[(index / framesPerSlide_) % slides_.size()];
        counter_.draw(slide, index);
        return slide.bytes();
    }

private:
    std::vector<Image> slides_;
    Counter counter_;
    std::int64_t framesPerSlide_;
};

// 0..255..0 over 512 steps: gradients without a hard edge where they wrap.
std::uint32_t triangle(std::uint32_t phase)
{
    // Masking also handles phases that went below zero and wrapped, because 512 divides 2^32.
    // Phases 255 and 256 both give 255, and 511 gives 0, the same as the next phase.
    phase &= 511;
    return phase < 256 ? phase : 511 - phase;
}

// A gradient level scaled so that a column term, a row term and the noise (each channel at
// most 111 + 111 + 31) add up per channel without carrying into the next one.
std::uint32_t level(std::uint32_t phase)
{
    return triangle(phase) * 7 / 16;
}

// Keeps five bits per channel, 0 to 31, and leaves alpha at zero.
constexpr Pixel kNoiseMask = 0x001f'1f1f;
// Extra words after the noise for one full image, so that reading may start at offsets up to 65535
// without running past the end.
constexpr std::size_t kNoiseSlack = 1 << 16;

class MotionDeck final : public FrameSource {
public:
    MotionDeck(int width, int height, std::int64_t frameCount)
        : image_(width, height, 0), counter_(width, height, frameCount), columns_(width),
          noise_(static_cast<std::size_t>(width) * height + kNoiseSlack)
    {
        // The noise is generated once from a fixed seed; frames differ by where they start reading
        // it.
        Random random(12345);
        for (Pixel& n : noise_)
            n = random.next() & kNoiseMask;
    }

    // Three packed additions per pixel: a 4K frame costs a few milliseconds, not a core.
    std::span<const std::uint8_t> frame(std::int64_t index) override
    {
        auto t = static_cast<std::uint32_t>(index);
        for (int x = 0; x < image_.width; ++x) {
            // Scales the column to 0 to 1023, so the pattern spans the width alike at every size:
            // two full waves in red and blue, one in green.
            auto u = static_cast<std::uint32_t>(x) * 1024 / image_.width;
            // Adding a multiple of t moves a gradient left, subtracting moves it right. This
            // column term supplies the opaque alpha for the final sum.
            columns_[x] = rgb(level(u + t * 6), level(u / 2 + 100 + t * 3), level(300 + u - t * 4));
        }
        // The noise plane is read from a different offset each frame, so no pixel keeps its value.
        const Pixel* noise = noise_.data() + Random(t).next() % kNoiseSlack;
        for (int y = 0; y < image_.height; ++y) {
            auto v = static_cast<std::uint32_t>(y) * 1024 / image_.height;
            // Built without alpha because columns_ already has it; a second 0xff would add up to
            // 0xfe and make the pixel slightly transparent.
            Pixel rowTerm = level(v + t * 5) | level(2 * v - t * 2) << 8 | level(v / 2 + t * 7) << 16;
            Pixel* row = image_.row(y);
            for (int x = 0; x < image_.width; ++x)
                row[x] = columns_[x] + rowTerm + *noise++;
        }
        // Comes last because the loop above has just overwritten the whole image, old counter
        // included.
        counter_.draw(image_, index);
        return image_.bytes();
    }

private:
    Image image_;
    Counter counter_;
    // Holds the column terms of the current frame, so they are computed once rather than again for
    // every row.
    std::vector<Pixel> columns_;
    std::vector<Pixel> noise_;
};

} // namespace

std::unique_ptr<FrameSource> makeSlideDeck(int width, int height, int fps, std::int64_t frameCount)
{
    return std::make_unique<SlideDeck>(width, height, fps, frameCount);
}

// Takes no fps: the motion advances per frame index, so its speed on screen follows the frame
// rate.
std::unique_ptr<FrameSource> makeMotionDeck(int width, int height, std::int64_t frameCount)
{
    return std::make_unique<MotionDeck>(width, height, frameCount);
}

} // namespace demo
