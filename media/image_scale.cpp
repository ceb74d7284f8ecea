#include "media/image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media {

ImageSize scaledSize(int width, int height, double factor)
{
    auto side = [factor](int length) {
        double scaled = std::floor(length * factor + 0.5);
        if (!(scaled >= 1)) // also catches a factor that is not a number
            return 1;
        return scaled > INT_MAX ? INT_MAX : static_cast<int>(scaled);
    };
    return {side(width), side(height)};
}

namespace {

// Each output pixel is the average of the source area it covers, each source pixel weighted by
// the part of it that lies inside. The weights of one output pixel sum to exactly `total`, so a
// flat colour comes out as it went in (libyuv's ARGB filters, whose weights sum to 127/128 of
// one, turned white into 253 at 640×480 → 480×360).
// Weights are whole numbers: `total` 128 down the columns, so that a column's sum (at most
// 128 × 255) fits a signed 16-bit lane, and 512 along the rows, the two together 2^16.
constexpr int kColumnTotal = 128;
constexpr int kRowTotal = 512;
constexpr int kShift = 16; // log2(kColumnTotal × kRowTotal)

struct AreaTaps {
    std::vector<int> first;           // the first source pixel of output pixel j
    std::vector<std::size_t> begin;   // weights[begin[j], begin[j + 1]) are its pixels'
    std::vector<std::int16_t> weights;
};

// `out` pixels over the same length as `in` pixels. Output pixel j covers [j·in, (j+1)·in) and
// source pixel i covers [i·out, (i+1)·out), both in units of 1/out of a source pixel; each
// weight is the rounded running coverage minus the one before, so the weights sum to `total`.
AreaTaps areaTaps(int in, int out, int total)
{
    AreaTaps taps;
    taps.first.reserve(std::size_t(out));
    taps.begin.reserve(std::size_t(out) + 1);
    for (std::int64_t j = 0; j < out; ++j) {
        const std::int64_t from = j * in, to = (j + 1) * in;
        const std::int64_t first = from / out, last = (to - 1) / out;
        taps.first.push_back(int(first));
        taps.begin.push_back(taps.weights.size());
        std::int64_t covered = 0;
        int given = 0;
        for (std::int64_t i = first; i <= last; ++i) {
            covered += std::min(to, (i + 1) * out) - std::max(from, i * out);
            const int upTo = int((2 * covered * total + in) / (2 * std::int64_t(in)));
            taps.weights.push_back(std::int16_t(upTo - given));
            given = upTo;
        }
    }
    taps.begin.push_back(taps.weights.size());
    return taps;
}

// sums[k] += weight × row[k] for `count` bytes.
void addWeightedRow(const std::uint8_t* row, int weight, std::int16_t* sums, std::size_t count)
{
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi16(std::int16_t(weight));
    for (; k + 16 <= count; k += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        auto* at = reinterpret_cast<__m128i*>(sums + k);
        const __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), w);
        const __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), w);
        _mm_storeu_si128(at, _mm_add_epi16(_mm_loadu_si128(at), low));
        _mm_storeu_si128(at + 1, _mm_add_epi16(_mm_loadu_si128(at + 1), high));
    }
#endif
    for (; k < count; ++k)
        sums[k] = std::int16_t(sums[k] + weight * row[k]);
}

// One output row from a row of column sums (four channels a pixel).
void filterRow(const std::int16_t* sums, const AreaTaps& taps, std::uint8_t* out)
{
    const std::size_t width = taps.first.size();
    for (std::size_t x = 0; x < width; ++x) {
        const std::int16_t* pixel = sums + std::size_t(taps.first[x]) * 4;
        const std::int16_t* weight = taps.weights.data() + taps.begin[x];
        const std::size_t count = taps.begin[x + 1] - taps.begin[x];
#if defined(__SSE2__)
        // Two source pixels at a time: their channels interleaved, times their two weights.
        __m128i sum = _mm_set1_epi32(1 << (kShift - 1));
        std::size_t k = 0;
        for (; k + 2 <= count; k += 2, pixel += 8) {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel + 4));
            const __m128i w = _mm_set1_epi32(int(std::uint16_t(weight[k])) | (int(weight[k + 1]) << 16));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
        }
        if (k < count) {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_setzero_si128()),
                                                    _mm_set1_epi32(int(std::uint16_t(weight[k])))));
        }
        const __m128i words = _mm_packs_epi32(_mm_srai_epi32(sum, kShift), _mm_setzero_si128());
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&bytes), 4, out + x * 4);
#else
        std::int32_t sum[4] = {};
        for (std::size_t k = 0; k < count; ++k, pixel += 4)
            for (int c = 0; c < 4; ++c)
                sum[c] += std::int32_t(weight[k]) * pixel[c];
        for (int c = 0; c < 4; ++c)
            out[x * 4 + c] = std::uint8_t((sum[c] + (1 << (kShift - 1))) >> kShift);
#endif
    }
}

} // namespace

bool scaleImage(const PixelImage& source, double factor, BgraImage& into)
{
    if (source.width() <= 0 || source.height() <= 0 || !source.bgra() || !(factor > 0) || !std::isfinite(factor))
        return false;
    const ImageSize size = scaledSize(source.width(), source.height(), factor);
    into.reshape(size.width, size.height);
    const AreaTaps columns = areaTaps(source.height(), size.height, kColumnTotal);
    const AreaTaps rows = areaTaps(source.width(), size.width, kRowTotal);
    const std::size_t rowBytes = std::size_t(source.width()) * 4;
    std::vector<std::int16_t> sums(rowBytes);
    for (int y = 0; y < size.height; ++y) {
        std::fill(sums.begin(), sums.end(), std::int16_t(0));
        const std::size_t begin = columns.begin[std::size_t(y)], end = columns.begin[std::size_t(y) + 1];
        for (std::size_t k = begin; k < end; ++k) {
            const int sourceRow = columns.first[std::size_t(y)] + int(k - begin);
            if (columns.weights[k] != 0)
                addWeightedRow(source.bgra() + std::size_t(sourceRow) * std::size_t(source.bytesPerRow()),
                               columns.weights[k], sums.data(), rowBytes);
        }
        filterRow(sums.data(), rows, into.bgra() + std::size_t(y) * std::size_t(into.bytesPerRow()));
    }
    return true;
}

} // namespace media
