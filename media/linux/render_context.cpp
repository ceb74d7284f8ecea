#include "media/capture.h"
#include "media/encoding.h"
#include "media/overlay.h"
#include "media/owner_thread.h"
#include "media/platform_error.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define PELLORI_AVX2_CONVERSION 1
#endif

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace media {
namespace {

// BT.709 matrix from full-range RGB to limited-range YCbCr (Y 16-235, Cb/Cr 16-240), in
// 15-bit fixed point so that the vector path can multiply in 16-bit lanes. Each chroma row
// sums to zero so that greys land exactly on 128.
constexpr int fixed(double v) { return int(v * 32768 + (v >= 0 ? 0.5 : -0.5)); }
constexpr double kR = 0.2126, kB = 0.0722, kG = 1 - kR - kB;
constexpr double lumaRange = 219.0 / 255, chromaRange = 224.0 / 255;
constexpr int yR = fixed(lumaRange * kR), yG = fixed(lumaRange * kG), yB = fixed(lumaRange * kB);
constexpr int cbR = fixed(-chromaRange * kR / (2 * (1 - kB))), cbG = fixed(-chromaRange * kG / (2 * (1 - kB)));
constexpr int cbB = -(cbR + cbG);
constexpr int crG = fixed(-chromaRange * kG / (2 * (1 - kR))), crB = fixed(-chromaRange * kB / (2 * (1 - kR)));
constexpr int crR = -(crG + crB);
constexpr int lumaBias = (16 << 15) + (1 << 14);

// Chroma in two steps, as libswscale takes it: each row's pairs of pixels averaged (the
// "horizontal chroma", kept at 1/16 of a level, centred on zero), then every other row pair's
// chroma filtered from eight rows by the bicubic kernel of a 2:1 reduction (B = 0, C = 0.6,
// libswscale's default), centred between the pair's two rows. Against a 2×2 average this keeps
// colour edges sharp across rows: at the same bit rate a movie's SSIM against libswscale's
// conversion of the frames is 0.0002 higher, and against the RGB frames themselves 0.0015.
// The horizontal chroma comes from doubled pair sums (the 2×2 block sums of a row with itself).
constexpr int kHorizontalShift = 13;
constexpr int kHorizontalBias = 1 << (kHorizontalShift - 1);
// The kernel's weights for the rows 2c - 3 ... 2c + 4 of chroma row c, in 1/4096.
constexpr int kChromaTaps = 8;
constexpr int kChromaWeights[kChromaTaps] = {-58, -173, 493, 1786, 1786, 493, -173, -58};
constexpr int kChromaShift = 12 + 4; // the weights' and the horizontal chroma's fraction bits
constexpr int kChromaBias = (128 << kChromaShift) + (1 << (kChromaShift - 1));
static_assert(kChromaWeights[0] + kChromaWeights[1] + kChromaWeights[2] + kChromaWeights[3] == 2048);

inline std::uint8_t luma(const std::uint8_t* rgba)
{
    return std::uint8_t((yR * rgba[0] + yG * rgba[1] + yB * rgba[2] + lumaBias) >> 15);
}

// The horizontal chroma of the pixels a and a + 4 (RGBA).
inline void horizontalChroma(const std::uint8_t* a, std::int16_t* cb, std::int16_t* cr)
{
    const int red = 2 * (a[0] + a[4]), green = 2 * (a[1] + a[5]), blue = 2 * (a[2] + a[6]);
    *cb = std::int16_t((cbR * red + cbG * green + cbB * blue + kHorizontalBias) >> kHorizontalShift);
    *cr = std::int16_t((crR * red + crG * green + crB * blue + kHorizontalBias) >> kHorizontalShift);
}

// Where one pair of rows goes: two luma rows and each row's horizontal chroma.
struct RowPairOut {
    std::uint8_t* lumaTop;
    std::uint8_t* lumaBottom;
    std::int16_t* cbTop;
    std::int16_t* crTop;
    std::int16_t* cbBottom;
    std::int16_t* crBottom;
};

// Columns [x, end) of one pair of rows, two pixels at a time.
void convertColumns(const std::uint8_t* top, const std::uint8_t* bottom, const RowPairOut& out, int x, int end)
{
    for (; x < end; x += 2) {
        const std::uint8_t* a = top + std::size_t(x) * 4;
        const std::uint8_t* b = bottom + std::size_t(x) * 4;
        out.lumaTop[x] = luma(a);
        out.lumaTop[x + 1] = luma(a + 4);
        out.lumaBottom[x] = luma(b);
        out.lumaBottom[x + 1] = luma(b + 4);
        horizontalChroma(a, out.cbTop + x / 2, out.crTop + x / 2);
        horizontalChroma(b, out.cbBottom + x / 2, out.crBottom + x / 2);
    }
}

// One row of a chroma plane from the horizontal chroma of its eight rows, samples [x, end).
void filterChroma(const std::int16_t* const rows[kChromaTaps], std::uint8_t* out, int x, int end)
{
    for (; x < end; ++x) {
        int sum = kChromaBias;
        for (int k = 0; k < kChromaTaps; ++k)
            sum += kChromaWeights[k] * rows[k][x];
        out[x] = std::uint8_t(std::clamp(sum >> kChromaShift, 0, 255));
    }
}

#if defined(__SSE2__)
// [a0 + a1, a2 + a3, b0 + b1, b2 + b3] of 32-bit lanes.
inline __m128i pairSums(__m128i a, __m128i b)
{
    a = _mm_add_epi32(a, _mm_srli_epi64(a, 32));
    b = _mm_add_epi32(b, _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 2, 0)),
                              _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 2, 0)));
}

// Luma of the four pixels in `rgba`, as 32-bit lanes.
inline __m128i luma4(__m128i rgba, __m128i weights)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i sums = pairSums(_mm_madd_epi16(_mm_unpacklo_epi8(rgba, zero), weights),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(rgba, zero), weights));
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(lumaBias)), 15);
}

// R, G, B, A sums of the two 2×2 blocks in four pixels of two rows: 16-bit lanes.
inline __m128i blockSums(__m128i top, __m128i bottom)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    return _mm_unpacklo_epi64(_mm_add_epi16(left, _mm_srli_si128(left, 8)),
                              _mm_add_epi16(right, _mm_srli_si128(right, 8)));
}

// One plane's horizontal chroma of eight pixels of a row, from their doubled pair sums.
inline void storeHorizontal4(std::int16_t* to, __m128i pairs01, __m128i pairs23, __m128i weights)
{
    const __m128i sums = pairSums(_mm_madd_epi16(pairs01, weights), _mm_madd_epi16(pairs23, weights));
    const __m128i values = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(kHorizontalBias)), kHorizontalShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packs_epi32(values, values));
}

// Eight pixels of two rows at a time; returns the first column left undone.
int convertColumnsSse2(const std::uint8_t* top, const std::uint8_t* bottom, const RowPairOut& out, int x, int width)
{
    const __m128i lumaWeights = _mm_setr_epi16(yR, yG, yB, 0, yR, yG, yB, 0);
    const __m128i cbWeights = _mm_setr_epi16(cbR, cbG, cbB, 0, cbR, cbG, cbB, 0);
    const __m128i crWeights = _mm_setr_epi16(crR, crG, crB, 0, crR, crG, crB, 0);
    for (; x + 8 <= width; x += 8) {
        const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const __m128i t0 = load(top + std::size_t(x) * 4), t1 = load(top + std::size_t(x) * 4 + 16);
        const __m128i b0 = load(bottom + std::size_t(x) * 4), b1 = load(bottom + std::size_t(x) * 4 + 16);
        const __m128i upper = _mm_packs_epi32(luma4(t0, lumaWeights), luma4(t1, lumaWeights));
        const __m128i lower = _mm_packs_epi32(luma4(b0, lumaWeights), luma4(b1, lumaWeights));
        const __m128i lumaBytes = _mm_packus_epi16(upper, lower);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.lumaTop + x), lumaBytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.lumaBottom + x), _mm_srli_si128(lumaBytes, 8));
        const __m128i top01 = blockSums(t0, t0), top23 = blockSums(t1, t1);
        const __m128i bottom01 = blockSums(b0, b0), bottom23 = blockSums(b1, b1);
        storeHorizontal4(out.cbTop + x / 2, top01, top23, cbWeights);
        storeHorizontal4(out.crTop + x / 2, top01, top23, crWeights);
        storeHorizontal4(out.cbBottom + x / 2, bottom01, bottom23, cbWeights);
        storeHorizontal4(out.crBottom + x / 2, bottom01, bottom23, crWeights);
    }
    return x;
}

// Eight samples of a chroma row at a time; returns the first sample left undone.
int filterChromaSse2(const std::int16_t* const rows[kChromaTaps], std::uint8_t* out, int x, int width)
{
    const auto weightPair = [](int k) { return _mm_set1_epi32(int(std::uint16_t(kChromaWeights[k])) |
                                                              (kChromaWeights[k + 1] << 16)); };
    const __m128i w01 = weightPair(0), w23 = weightPair(2), w45 = weightPair(4), w67 = weightPair(6);
    const __m128i bias = _mm_set1_epi32(kChromaBias);
    for (; x + 8 <= width; x += 8) {
        const auto load = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x)); };
        const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
        const __m128i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
        const auto sum = [&](auto unpack) {
            __m128i total = _mm_add_epi32(_mm_madd_epi16(unpack(r0, r1), w01), _mm_madd_epi16(unpack(r2, r3), w23));
            total = _mm_add_epi32(total, _mm_madd_epi16(unpack(r4, r5), w45));
            total = _mm_add_epi32(total, _mm_madd_epi16(unpack(r6, r7), w67));
            return _mm_srai_epi32(_mm_add_epi32(total, bias), kChromaShift);
        };
        const __m128i low = sum([](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); });
        const __m128i high = sum([](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); });
        const __m128i words = _mm_packs_epi32(low, high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    return x;
}
#endif

#if defined(PELLORI_AVX2_CONVERSION)
// The SSE2 path's arithmetic, exactly, on sixteen pixels of two rows at a time: half the time
// of the SSE2 path (5 instead of 10 ms a 3840×2160 frame). Built for AVX2 whatever the
// compiler's baseline, and used only where the processor has it.
#define PELLORI_AVX2 __attribute__((target("avx2")))

// Luma of the eight pixels in `rgba`, in order across the lanes, as 32-bit values.
PELLORI_AVX2 inline __m256i luma8(__m256i rgba, __m256i weights, __m256i bias)
{
    const __m256i zero = _mm256_setzero_si256();
    // Unpacking works within 128-bit lanes: pixels 0, 1 | 4, 5 and 2, 3 | 6, 7, which the
    // pairwise add puts back in order.
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(rgba, zero), weights),
                                           _mm256_madd_epi16(_mm256_unpackhi_epi8(rgba, zero), weights));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), 15);
}

// R, G, B, A sums of the 2×2 blocks in eight pixels of two rows: blocks 0, 1 | 2, 3.
PELLORI_AVX2 inline __m256i blockSums8(__m256i top, __m256i bottom)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i left = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
    const __m256i right = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
    return _mm256_unpacklo_epi64(_mm256_add_epi16(left, _mm256_srli_si256(left, 8)),
                                 _mm256_add_epi16(right, _mm256_srli_si256(right, 8)));
}

// One plane's horizontal chroma of sixteen pixels of a row (two vectors of doubled pair sums),
// as 32-bit values in the order 0, 1, 4, 5 | 2, 3, 6, 7.
PELLORI_AVX2 inline __m256i horizontal8(__m256i pairs0123, __m256i pairs4567, __m256i weights, __m256i bias)
{
    const __m256i sums =
        _mm256_hadd_epi32(_mm256_madd_epi16(pairs0123, weights), _mm256_madd_epi16(pairs4567, weights));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), kHorizontalShift);
}

PELLORI_AVX2 int convertColumnsAvx2(const std::uint8_t* top, const std::uint8_t* bottom, const RowPairOut& out, int width)
{
    const __m256i lumaWeights = _mm256_setr_epi16(yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB, 0);
    const __m256i cbWeights = _mm256_setr_epi16(cbR, cbG, cbB, 0, cbR, cbG, cbB, 0, cbR, cbG, cbB, 0, cbR, cbG, cbB, 0);
    const __m256i crWeights = _mm256_setr_epi16(crR, crG, crB, 0, crR, crG, crB, 0, crR, crG, crB, 0, crR, crG, crB, 0);
    const __m256i lumaBiases = _mm256_set1_epi32(lumaBias);
    const __m256i horizontalBiases = _mm256_set1_epi32(kHorizontalBias);
    const auto luma = [&](__m256i pixels) PELLORI_AVX2 { return luma8(pixels, lumaWeights, lumaBiases); };
    // packs/packus interleave the lanes' quarters; this puts the bytes (or words) back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Both planes' horizontal chroma of one row's sixteen pixels: Cb, then Cr, eight samples each.
    const auto horizontal = [&](__m256i pixels0, __m256i pixels1, std::int16_t* cb, std::int16_t* cr) PELLORI_AVX2 {
        const __m256i pairs0123 = blockSums8(pixels0, pixels0), pairs4567 = blockSums8(pixels1, pixels1);
        const __m256i both = _mm256_permutevar8x32_epi32(
            _mm256_packs_epi32(horizontal8(pairs0123, pairs4567, cbWeights, horizontalBiases),
                               horizontal8(pairs0123, pairs4567, crWeights, horizontalBiases)),
            order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_extracti128_si256(both, 1));
    };
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const auto* upperPixels = reinterpret_cast<const __m256i*>(top + std::size_t(x) * 4);
        const auto* lowerPixels = reinterpret_cast<const __m256i*>(bottom + std::size_t(x) * 4);
        const __m256i t0 = _mm256_loadu_si256(upperPixels), t1 = _mm256_loadu_si256(upperPixels + 1);
        const __m256i b0 = _mm256_loadu_si256(lowerPixels), b1 = _mm256_loadu_si256(lowerPixels + 1);

        const __m256i upper = _mm256_packs_epi32(luma(t0), luma(t1));
        const __m256i lower = _mm256_packs_epi32(luma(b0), luma(b1));
        const __m256i lumaBytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(upper, lower), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.lumaTop + x), _mm256_castsi256_si128(lumaBytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.lumaBottom + x), _mm256_extracti128_si256(lumaBytes, 1));

        horizontal(t0, t1, out.cbTop + x / 2, out.crTop + x / 2);
        horizontal(b0, b1, out.cbBottom + x / 2, out.crBottom + x / 2);
    }
    return x;
}

// Sixteen samples of a chroma row at a time, as filterChromaSse2; returns the first sample
// left undone.
PELLORI_AVX2 int filterChromaAvx2(const std::int16_t* const rows[kChromaTaps], std::uint8_t* out, int width)
{
    const auto weightPair = [](int k) PELLORI_AVX2 {
        return _mm256_set1_epi32(int(std::uint16_t(kChromaWeights[k])) | (kChromaWeights[k + 1] << 16));
    };
    const __m256i w01 = weightPair(0), w23 = weightPair(2), w45 = weightPair(4), w67 = weightPair(6);
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const auto load = [&](int k) PELLORI_AVX2 {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
        };
        const __m256i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
        const __m256i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
        // Interleaving works within 128-bit lanes: samples 0-3 | 8-11 and 4-7 | 12-15, which
        // the packing puts back in order.
        const auto sum = [&](auto unpack) PELLORI_AVX2 {
            __m256i total =
                _mm256_add_epi32(_mm256_madd_epi16(unpack(r0, r1), w01), _mm256_madd_epi16(unpack(r2, r3), w23));
            total = _mm256_add_epi32(total, _mm256_madd_epi16(unpack(r4, r5), w45));
            total = _mm256_add_epi32(total, _mm256_madd_epi16(unpack(r6, r7), w67));
            return _mm256_srai_epi32(_mm256_add_epi32(total, bias), kChromaShift);
        };
        const __m256i low = sum([](__m256i a, __m256i b) PELLORI_AVX2 { return _mm256_unpacklo_epi16(a, b); });
        const __m256i high = sum([](__m256i a, __m256i b) PELLORI_AVX2 { return _mm256_unpackhi_epi16(a, b); });
        const __m256i words = _mm256_packs_epi32(low, high);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0b1000);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Converts one pair of RGBA rows into two luma rows and each row's horizontal chroma.
void convertRowPair(const std::uint8_t* top, const std::uint8_t* bottom, const RowPairOut& out, int width)
{
    int x = 0;
#if defined(PELLORI_AVX2_CONVERSION)
    if (kHasAvx2)
        x = convertColumnsAvx2(top, bottom, out, width);
#endif
#if defined(__SSE2__)
    x = convertColumnsSse2(top, bottom, out, x, width);
#endif
    convertColumns(top, bottom, out, x, width);
}

// One row of a chroma plane from the horizontal chroma of its eight rows.
void filterChromaRow(const std::int16_t* const rows[kChromaTaps], std::uint8_t* out, int width)
{
    int x = 0;
#if defined(PELLORI_AVX2_CONVERSION)
    if (kHasAvx2)
        x = filterChromaAvx2(rows, out, width);
#endif
#if defined(__SSE2__)
    x = filterChromaSse2(rows, out, x, width);
#endif
    filterChroma(rows, out, x, width);
}

// Where a box column or row reads the camera picture: two neighbours and the weight of the
// second, in 1/256.
struct Tap {
    int first = 0;
    int second = 0;
    int weight = 0;
};

// `position` in camera pixels (centres at i + 0.5) to its bilinear taps, clamped at the edges.
Tap tapAt(double position, int size)
{
    const double at = position - 0.5;
    const double floor = std::floor(at);
    Tap tap;
    tap.first = std::clamp(int(floor), 0, size - 1);
    tap.second = std::clamp(int(floor) + 1, 0, size - 1);
    tap.weight = std::clamp(int(std::lround((at - floor) * 256)), 0, 256);
    return tap;
}

// The slide renderer: RGBA straight into the writer's yuv420p frame, two rows at a time: the
// luma, and each row's horizontal chroma into a store of the whole frame's; each chroma row is
// filtered from the store as soon as its eight rows are in (a part's last chroma rows wait for
// the next part, or for finishRows). Our own loop rather than libswscale, whose generic
// RGB-to-YUV path took three to four times as long at 1920×1080.
// The store outlives the picture: rows the caller copies from the previous picture instead of
// converting them again have their horizontal chroma there from when they were converted, so a
// chroma row that reaches across a converted and a copied part comes out as in a whole render.
// Rows that cross the camera box are first composed in two row buffers (the camera picture,
// opaque, replaces the slide inside the box), so the conversion stays one pass and the chroma
// on the box's edge mixes both. Owned and used by the control thread.
class SlideRenderContext final : public RenderContext {
public:
    SlideRenderContext(int width, int height) : width_(width), height_(height)
    {
        if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "slide size " + size());
        const std::size_t samples = std::size_t(width_ / 2) * std::size_t(height_);
        horizontalCb_.resize(samples);
        horizontalCr_.resize(samples);
    }

    void render(const std::uint8_t* rgba, const PixelImage* camera, PixelBuffer& into) override
    {
        renderRows(rgba, 0, height_, camera, into);
    }

    void renderRows(const std::uint8_t* rgba, int firstRow, int rowCount, const PixelImage* camera,
                    PixelBuffer& into) override
    {
        owner_.assertOnOwnerThread("SlideRenderContext");
        if (!rgba)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "pixel buffer for a " + size() + " slide");
        AVFrame* frame = frameOf(into);
        if (firstRow < 0 || rowCount <= 0 || firstRow % 2 != 0 || rowCount % 2 != 0 || rowCount > height_ - firstRow)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "rows " + std::to_string(firstRow) + " to " +
                                                             std::to_string(firstRow + rowCount) + " of a " +
                                                             size() + " slide");
        // A picture starts at its first row: rows waiting from one left unfinished (a failed
        // frame) are not this picture's.
        if (firstRow == 0)
            waitingFrom_ = waitingTo_ = 0;
        const bool overlaid = camera && camera->width() > 0 && camera->height() > 0 && placeCamera(*camera);
        const std::size_t stride = std::size_t(width_) * 4;
        for (int y = firstRow; y < firstRow + rowCount; y += 2) {
            const std::uint8_t* top = rgba + std::size_t(y - firstRow) * stride;
            const std::uint8_t* bottom = top + stride;
            if (overlaid && y + 1 >= boxTop_ && y < boxBottom_) {
                top = composeRow(top, *camera, y, upper_);
                bottom = composeRow(bottom, *camera, y + 1, lower_);
            }
            std::uint8_t* lumaTop = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
            convertRowPair(top, bottom,
                           {lumaTop, lumaTop + frame->linesize[0], horizontalRow(horizontalCb_, y),
                            horizontalRow(horizontalCr_, y), horizontalRow(horizontalCb_, y + 1),
                            horizontalRow(horizontalCr_, y + 1)},
                           width_);
        }

        // The chroma rows whose eight rows include a converted one: c from (firstRow - 4) / 2
        // to (end + 2) / 2. Those whose rows reach past the part wait, unless it ends the frame.
        const int end = firstRow + rowCount;
        int from = std::max(0, firstRow / 2 - 2);
        int to = std::min(height_ / 2, end / 2 + 2);
        if (waitingFrom_ < waitingTo_) {
            if (waitingTo_ < from)
                filterChromaRows(waitingFrom_, waitingTo_, frame);
            else
                from = std::min(from, waitingFrom_), to = std::max(to, waitingTo_);
        }
        const int ready = end == height_ ? to : std::clamp(end / 2 - 2, from, to);
        filterChromaRows(from, ready, frame);
        waitingFrom_ = ready;
        waitingTo_ = to;
    }

    void finishRows(PixelBuffer& into) override
    {
        owner_.assertOnOwnerThread("SlideRenderContext");
        filterChromaRows(waitingFrom_, waitingTo_, frameOf(into));
        waitingFrom_ = waitingTo_ = 0;
    }

private:
    // Lays out the box for this camera picture; false when it covers no pixel.
    bool placeCamera(const PixelImage& camera)
    {
        // The box depends on the picture's size alone; a frame converted in parts asks again
        // for every part.
        if (camera.width() == placedWidth_ && camera.height() == placedHeight_)
            return placed_;
        placedWidth_ = camera.width();
        placedHeight_ = camera.height();
        placed_ = layOutCamera(camera);
        return placed_;
    }

    bool layOutCamera(const PixelImage& camera)
    {
        const double cameraWidth = camera.width(), cameraHeight = camera.height();
        const Overlay box = overlay(width_, height_, cameraWidth, cameraHeight);
        // A pixel belongs to the box when its centre does.
        const auto firstCentreFrom = [](double edge) { return int(std::ceil(edge - 0.5)); };
        boxLeft_ = std::clamp(firstCentreFrom(box.left()), 0, width_);
        boxRight_ = std::clamp(firstCentreFrom(box.left() + box.boxWidth), 0, width_);
        const double boxTop = box.top(height_);
        boxTop_ = std::clamp(firstCentreFrom(boxTop), 0, height_);
        boxBottom_ = std::clamp(firstCentreFrom(boxTop + box.boxHeight), 0, height_);
        if (boxLeft_ >= boxRight_ || boxTop_ >= boxBottom_)
            return false;

        // Frame pixel centre -> box offset -> the scaled picture's crop (y up) -> camera pixels.
        columns_.resize(std::size_t(boxRight_ - boxLeft_));
        for (int x = boxLeft_; x < boxRight_; ++x)
            columns_[std::size_t(x - boxLeft_)] =
                tapAt((box.cropX + (x + 0.5 - box.left())) / box.scale, camera.width());
        rows_.resize(std::size_t(boxBottom_ - boxTop_));
        for (int y = boxTop_; y < boxBottom_; ++y) {
            const double up = box.cropY + box.boxHeight - (y + 0.5 - boxTop);
            rows_[std::size_t(y - boxTop_)] = tapAt(cameraHeight - up / box.scale, camera.height());
        }
        upper_.resize(std::size_t(width_) * 4);
        lower_.resize(std::size_t(width_) * 4);
        return true;
    }

    // Slide row `y` with the camera inside the box, in `row`; or the slide row itself when
    // `y` is outside the box.
    const std::uint8_t* composeRow(const std::uint8_t* slide, const PixelImage& camera, int y,
                                   std::vector<std::uint8_t>& row) const
    {
        if (y < boxTop_ || y >= boxBottom_)
            return slide;
        std::memcpy(row.data(), slide, row.size());
        const Tap& vertical = rows_[std::size_t(y - boxTop_)];
        const std::uint8_t* near = camera.bgra() + std::ptrdiff_t(vertical.first) * camera.bytesPerRow();
        const std::uint8_t* far = camera.bgra() + std::ptrdiff_t(vertical.second) * camera.bytesPerRow();
        const int wy = vertical.weight;
        std::uint8_t* out = row.data() + std::size_t(boxLeft_) * 4;
        for (const Tap& horizontal : columns_) {
            const std::uint8_t* a = near + std::size_t(horizontal.first) * 4;
            const std::uint8_t* b = near + std::size_t(horizontal.second) * 4;
            const std::uint8_t* c = far + std::size_t(horizontal.first) * 4;
            const std::uint8_t* d = far + std::size_t(horizontal.second) * 4;
            const int wx = horizontal.weight;
            // BGRA in, RGBA out.
            for (int k = 0; k < 3; ++k) {
                const int upperMix = a[k] * (256 - wx) + b[k] * wx;
                const int lowerMix = c[k] * (256 - wx) + d[k] * wx;
                out[2 - k] = std::uint8_t((upperMix * (256 - wy) + lowerMix * wy + (1 << 15)) >> 16);
            }
            out[3] = 255;
            out += 4;
        }
        return row.data();
    }

    // The frame of `into`, which must be a yuv420p frame of the slide's size.
    AVFrame* frameOf(PixelBuffer& into) const
    {
        AVFrame* frame = into.frame();
        if (!frame || frame->width != width_ || frame->height != height_ || frame->format != AV_PIX_FMT_YUV420P)
            throw PlatformError::ffmpeg(AVERROR(EINVAL), "pixel buffer for a " + size() + " slide");
        return frame;
    }

    std::int16_t* horizontalRow(std::vector<std::int16_t>& plane, int y)
    {
        return plane.data() + std::size_t(y) * std::size_t(width_ / 2);
    }

    // Chroma rows [from, to) of both planes from the horizontal chroma store; rows beyond the
    // frame's edges repeat its first or last row.
    void filterChromaRows(int from, int to, AVFrame* frame)
    {
        for (int c = from; c < to; ++c) {
            const std::int16_t* cbRows[kChromaTaps];
            const std::int16_t* crRows[kChromaTaps];
            for (int k = 0; k < kChromaTaps; ++k) {
                const int y = std::clamp(2 * c - 3 + k, 0, height_ - 1);
                cbRows[k] = horizontalRow(horizontalCb_, y);
                crRows[k] = horizontalRow(horizontalCr_, y);
            }
            filterChromaRow(cbRows, frame->data[1] + std::ptrdiff_t(c) * frame->linesize[1], width_ / 2);
            filterChromaRow(crRows, frame->data[2] + std::ptrdiff_t(c) * frame->linesize[2], width_ / 2);
        }
    }

    std::string size() const { return std::to_string(width_) + "x" + std::to_string(height_); }

    OwnerThread owner_; // the control thread
    int width_;
    int height_;
    // The camera box of the current picture, in frame pixels: columns [left, right), rows
    // [top, bottom). Reused frame after frame, so a steady camera costs no allocation.
    int boxLeft_ = 0, boxRight_ = 0, boxTop_ = 0, boxBottom_ = 0;
    int placedWidth_ = 0; // the camera picture size the box was laid out for; 0: none yet
    int placedHeight_ = 0;
    bool placed_ = false;
    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
    std::vector<std::uint8_t> upper_;
    std::vector<std::uint8_t> lower_;
    // Each row's horizontal chroma as last converted, width / 2 samples a row.
    std::vector<std::int16_t> horizontalCb_;
    std::vector<std::int16_t> horizontalCr_;
    // Chroma rows [from, to) of the picture being drawn that wait for rows after the last part.
    int waitingFrom_ = 0;
    int waitingTo_ = 0;
};

} // namespace

std::unique_ptr<RenderContext> makeRenderContext(int width, int height)
{
    return std::make_unique<SlideRenderContext>(width, height);
}

} // namespace media
