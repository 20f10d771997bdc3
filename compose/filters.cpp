#include "compose/filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "geometry/affine_transform.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Element count of a width x height plane of `channels` values, refused
// (std::bad_alloc) when its byte size would not fit in 32 bits.
std::size_t PlaneElements(std::int32_t width, std::int32_t height, std::int32_t channels,
                          std::size_t elementSize) {
  bool ok = false;
  const std::uint64_t count = CheckedCount(width, height, channels, &ok);
  if (!ok) throw std::bad_alloc();
  CheckedBytes(count, elementSize, &ok);
  if (!ok) throw std::bad_alloc();
  return static_cast<std::size_t>(count);
}

// memcpy in stretches side by side.
void CopyInParallel(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
  ParallelFor(static_cast<std::int64_t>(bytes), kBlockWork * 16, [=](std::int64_t first, std::int64_t end) {
    std::memcpy(to + first, from + first, static_cast<std::size_t>(end - first));
  });
}

inline std::int32_t ClampIndex(std::int32_t v, std::int32_t last) {
  return v < 0 ? 0 : (v > last ? last : v);
}

// One source row interpolated at every destination column:
// out[j * channels + c] = (1024 - fx) * P(x0, c) + fx * P(x1, c) for the
// first `colours` bytes, 0 for the others. At most 1024 * 255.
void InterpolateRow(const std::uint8_t* row, const std::int32_t* col0, const std::int32_t* col1,
                    const std::int32_t* fracX, std::int32_t dstWidth, std::int32_t channels,
                    std::int32_t colours, std::int32_t* out) {
  for (std::int32_t j = 0; j < dstWidth; ++j) {
    const std::int32_t fx = fracX[j];
    const std::uint8_t* p0 = row + col0[j];
    const std::uint8_t* p1 = row + col1[j];
    std::int32_t* o = out + static_cast<std::size_t>(j) * channels;
    std::int32_t c = 0;
    for (; c < colours; ++c) o[c] = (1024 - fx) * p0[c] + fx * p1[c];
    for (; c < channels; ++c) o[c] = 0;
  }
}

// out[k] = ((1024 - fy) * h0[k] + fy * h1[k]) >> 20 for k in [begin, end).
void CombineRowsPlain(const std::int32_t* h0, const std::int32_t* h1, std::int32_t fy,
                      std::size_t begin, std::size_t end, std::uint8_t* out) {
  for (std::size_t k = begin; k < end; ++k)
    out[k] = static_cast<std::uint8_t>(((1024 - fy) * h0[k] + fy * h1[k]) >> 20);
}

#if defined(__SSE2__)
// Four values at a time: the products of two 32-bit lanes in 64 bits
// (_mm_mul_epu32 on the even lanes, then on the odd ones); every operand is
// non-negative and every sum below 2^28.
inline __m128i CombineFour(__m128i h0, __m128i h1, __m128i w0, __m128i w1) {
  const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(h0, w0), _mm_mul_epu32(h1, w1)), 20);
  const __m128i odd = _mm_srli_epi64(
      _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(h0, 32), w0), _mm_mul_epu32(_mm_srli_epi64(h1, 32), w1)), 20);
  return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

void CombineRows(const std::int32_t* h0, const std::int32_t* h1, std::int32_t fy, std::size_t count,
                 std::uint8_t* out) {
  const __m128i w0 = _mm_set1_epi32(1024 - fy), w1 = _mm_set1_epi32(fy);
  auto load = [](const std::int32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  std::size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m128i a = CombineFour(load(h0 + k), load(h1 + k), w0, w1);
    const __m128i b = CombineFour(load(h0 + k + 4), load(h1 + k + 4), w0, w1);
    const __m128i c = CombineFour(load(h0 + k + 8), load(h1 + k + 8), w0, w1);
    const __m128i d = CombineFour(load(h0 + k + 12), load(h1 + k + 12), w0, w1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  CombineRowsPlain(h0, h1, fy, k, count, out);
}
#else
void CombineRows(const std::int32_t* h0, const std::int32_t* h1, std::int32_t fy, std::size_t count,
                 std::uint8_t* out) {
  CombineRowsPlain(h0, h1, fy, 0, count, out);
}
#endif

// Bilinear resize of a buffer of `channels` bytes a pixel: the first
// `colours` bytes are interpolated, the remaining ones of an output pixel
// are 0.
//
// Each output byte is (w00 * P00 + w01 * P01 + w10 * P10 + w11 * P11) >> 20
// with w00 = (1024 - fy) * (1024 - fx) and so on. That integer sum is
// formed here as (1024 - fy) * H(y0) + fy * H(y1), where H(r) is source row
// r interpolated along x: the same sum, exactly (all terms non-negative and
// below 2^28), and H of a source row serves every output row that reads it
// (four in a row when the low band is enlarged back).
void ResizeBilinear(std::vector<std::uint8_t>& buffer, std::int32_t srcWidth,
                    std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight,
                    std::int32_t channels, std::int32_t colours) {
  if (srcWidth == dstWidth && srcHeight == dstHeight) return;
  std::vector<std::uint8_t> out(PlaneElements(dstWidth, dstHeight, channels, 1), 0);
  if (dstWidth > 0 && dstHeight > 0 && srcWidth > 0 && srcHeight > 0) {
    // Per destination column: the two source columns (as byte offsets in a
    // row) and the 10-bit fraction between them.
    std::vector<std::int32_t> col0(static_cast<std::size_t>(dstWidth));
    std::vector<std::int32_t> col1(static_cast<std::size_t>(dstWidth));
    std::vector<std::int32_t> fracX(static_cast<std::size_t>(dstWidth));
    for (std::int32_t j = 0; j < dstWidth; ++j) {
      const std::int64_t sx = static_cast<std::int64_t>(j) * 1024 * srcWidth / dstWidth;
      const std::int32_t x0 = static_cast<std::int32_t>(sx >> 10);
      const std::int32_t x1 = x0 < srcWidth - 1 ? x0 + 1 : x0;
      col0[j] = x0 * channels;
      col1[j] = x1 * channels;
      fracX[j] = static_cast<std::int32_t>(sx & 1023);
    }
    const std::size_t srcStride = static_cast<std::size_t>(srcWidth) * channels;
    const std::size_t dstStride = static_cast<std::size_t>(dstWidth) * channels;
    // Rows that fill at least a few output rows a block, so that the source
    // rows interpolated for one block serve several output rows.
    const std::int64_t minRows = std::max<std::int64_t>(8, BlockRows(dstWidth));
    ParallelFor(dstHeight, minRows, [&](std::int64_t firstRow, std::int64_t endRow) {
      // The interpolated source rows at hand and the rows they are of.
      std::vector<std::int32_t> lines(2 * dstStride);
      std::int32_t* line[2] = {lines.data(), lines.data() + dstStride};
      std::int32_t lineRow[2] = {-1, -1};
      // Source row r interpolated, in a slot other than `avoid` when it has
      // to be made (-1: either).
      auto lineOf = [&](std::int32_t r, int avoid) -> int {
        for (int k = 0; k < 2; ++k)
          if (lineRow[k] == r) return k;
        const int k = avoid == 0 ? 1 : 0;
        InterpolateRow(buffer.data() + static_cast<std::size_t>(r) * srcStride, col0.data(), col1.data(),
                       fracX.data(), dstWidth, channels, colours, line[k]);
        lineRow[k] = r;
        return k;
      };
      for (std::int32_t i = static_cast<std::int32_t>(firstRow); i < endRow; ++i) {
        const std::int64_t sy = static_cast<std::int64_t>(i) * 1024 * srcHeight / dstHeight;
        const std::int32_t y0 = static_cast<std::int32_t>(sy >> 10);
        const std::int32_t y1 = y0 < srcHeight - 1 ? y0 + 1 : y0;
        const std::int32_t fy = static_cast<std::int32_t>(sy & 1023);
        const int slotOfY1 = lineRow[0] == y1 ? 0 : (lineRow[1] == y1 ? 1 : -1);
        const int k0 = lineOf(y0, slotOfY1);
        const int k1 = lineOf(y1, k0);
        const std::int32_t* h0 = line[k0];
        const std::int32_t* h1 = line[k1];
        CombineRows(h0, h1, fy, dstStride, out.data() + static_cast<std::size_t>(i) * dstStride);
      }
    });
  }
  buffer.swap(out);
}

}  // namespace

std::vector<std::int32_t> GaussianWeights(std::int32_t radius, double divisor) {
  std::vector<std::int32_t> w;
  if (radius < 1) return w;
  w.resize(static_cast<std::size_t>(radius) * 2 + 1);
  // radius / divisor is a double quotient, then stored as float; the rest is
  // single precision step by step, each result rounded to float.
  const float sigma = static_cast<float>(radius / divisor);
  const float q = (sigma * 2.0f) * sigma;
  for (std::int32_t i = 0; i <= 2 * radius; ++i) {
    const std::int32_t d = i - radius;
    const float exponent = -static_cast<float>(d * d) / q;
    const float e = static_cast<float>(std::exp(static_cast<double>(exponent)));
    const float scaled = e * 50.0f;
    w[static_cast<std::size_t>(i)] = FastFloor(scaled);
  }
  return w;
}

namespace {

// A pair of neighbouring taps' weights for _mm_madd_epi16: the first in the
// low half, the second in the high half of each 32-bit lane.
inline std::int32_t WeightPair(std::int32_t first, std::int32_t second) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                   (static_cast<std::uint32_t>(first) & 0xFFFFu));
}

// Weight pairs of the taps 2i and 2i + 1 of a list of `count` weights.
std::vector<std::int32_t> TapPairs(const std::int32_t* weights, std::int32_t count) {
  std::vector<std::int32_t> pairs(static_cast<std::size_t>(count) / 2 + 1);
  for (std::int32_t i = 0; i < count; i += 2)
    pairs[static_cast<std::size_t>(i / 2)] = WeightPair(weights[i], i + 1 < count ? weights[i + 1] : 0);
  return pairs;
}

// The taps of one output row of a blur pass: out[x] = (sum over i of
// weight[i] * tap[i][x]) / sum, truncating, for x in [begin, end). Tap
// values are 0 ... 255 and the sums exact integers, so the order of the
// additions does not matter.
struct BlurTaps {
  const std::int16_t* const* tap;
  const std::int32_t* weight;
  const std::int32_t* pairs;  // WeightPair of taps 2i and 2i + 1 (0 past the last)
  std::int32_t count;
  std::int32_t sum;
  bool vectors;  // sums small enough for the vector division (see below)
};

template <typename Out>
void BlurRowPlain(const BlurTaps& taps, std::int32_t begin, std::int32_t end, Out* out) {
  for (std::int32_t x = begin; x < end; ++x) {
    std::int32_t acc = 0;
    for (std::int32_t i = 0; i < taps.count; ++i) acc += taps.weight[i] * taps.tap[i][x];
    out[x] = static_cast<Out>(acc / taps.sum);
  }
}

#if defined(__SSE2__)
// Eight outputs at a time: the taps two by two through _mm_madd_epi16 (each
// product at most 50 * 255, each pair's sum in 32 bits), then the quotient
// in single precision. That quotient truncates to the integer one: the sum
// a and the divisor b are integers with a + b < 2^24, so a is exact as a
// float, and a quotient a / b = n + f / b with 0 < f < b lies at least 1 / b
// below n + 1, more than the half unit in the last place of n + 1 (at most
// (n + 1) * 2^-24 <= (a + b) / b * 2^-24) that rounding could close.
inline void BlurEight(const BlurTaps& taps, std::int32_t x, __m128i* q0, __m128i* q1) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  std::int32_t i = 0;
  for (; i + 1 < taps.count; i += 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.tap[i] + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.tap[i + 1] + x));
    const __m128i w = _mm_set1_epi32(taps.pairs[i / 2]);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
  }
  if (i < taps.count) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.tap[i] + x));
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi32(taps.pairs[i / 2]);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero), w));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, zero), w));
  }
  const __m128 divisor = _mm_set1_ps(static_cast<float>(taps.sum));
  *q0 = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(lo), divisor));
  *q1 = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(hi), divisor));
}

void BlurRow(const BlurTaps& taps, std::int32_t width, std::int16_t* out) {
  std::int32_t x = 0;
  if (taps.vectors) {
    for (; x + 8 <= width; x += 8) {
      __m128i q0, q1;
      BlurEight(taps, x, &q0, &q1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(q0, q1));
    }
  }
  BlurRowPlain(taps, x, width, out);
}

void BlurRow(const BlurTaps& taps, std::int32_t width, std::uint8_t* out) {
  std::int32_t x = 0;
  if (taps.vectors) {
    for (; x + 8 <= width; x += 8) {
      __m128i q0, q1;
      BlurEight(taps, x, &q0, &q1);
      const __m128i words = _mm_packs_epi32(q0, q1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
  }
  BlurRowPlain(taps, x, width, out);
}
#else
template <typename Out>
void BlurRow(const BlurTaps& taps, std::int32_t width, Out* out) {
  BlurRowPlain(taps, 0, width, out);
}
#endif

}  // namespace

void GaussianBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height,
                       std::int32_t radius) {
  if (plane == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  const std::vector<std::int32_t> w = GaussianWeights(radius, kPlaneBlurDivisor);
  std::int32_t sum = 0;
  for (std::int32_t v : w) sum += v;
  // Zero weights at the ends add nothing: only the taps up to `reach` from
  // the centre are visited. The table is symmetric.
  std::int32_t reach = radius;
  while (reach > 0 && w[static_cast<std::size_t>(radius + reach)] == 0) --reach;
  const std::int32_t taps = 2 * reach + 1;
  const std::int32_t* weights = w.data() + radius - reach;  // weights[i], i = 0 .. 2 * reach
  const std::vector<std::int32_t> pairs = TapPairs(weights, taps);
  // The vector division needs 255 * sum + sum below 2^24.
  const bool vectors = sum < (1 << 16);

  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int16_t));
  // Written whole by the horizontal pass (each block its rows) before it is
  // read, so it is not cleared first. Its values are 0 ... 255.
  std::unique_ptr<std::int16_t[]> temp(NewArray<std::int16_t>(count));

  // Horizontal pass. Each row is first laid out with `reach` repeated edge
  // pixels on both sides, which clamps every tap into the row even when the
  // row is shorter than the kernel. Rows are independent, and so are the
  // rows of the vertical pass.
  const std::int64_t rowsPerBlock = BlockRows(static_cast<std::int64_t>(width) * taps);
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    std::vector<std::int16_t> padded(static_cast<std::size_t>(width) + 2 * reach);
    std::vector<const std::int16_t*> tap(static_cast<std::size_t>(taps));
    for (std::int32_t i = 0; i < taps; ++i) tap[static_cast<std::size_t>(i)] = padded.data() + i;
    const BlurTaps row{tap.data(), weights, pairs.data(), taps, sum, vectors};
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::uint8_t* source = plane + static_cast<std::size_t>(y) * width;
      for (std::int32_t i = 0; i < width + 2 * reach; ++i)
        padded[static_cast<std::size_t>(i)] = source[ClampIndex(i - reach, width - 1)];
      BlurRow(row, width, temp.get() + static_cast<std::size_t>(y) * width);
    }
  });

  // Vertical pass back into the bytes, the taps whole rows (clamped into
  // the plane).
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    std::vector<const std::int16_t*> tap(static_cast<std::size_t>(taps));
    const BlurTaps column{tap.data(), weights, pairs.data(), taps, sum, vectors};
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      for (std::int32_t i = 0; i < taps; ++i)
        tap[static_cast<std::size_t>(i)] =
            temp.get() + static_cast<std::size_t>(ClampIndex(y - reach + i, height - 1)) * width;
      BlurRow(column, width, plane + static_cast<std::size_t>(y) * width);
    }
  });
}

namespace {

// The masked blur's two passes on the participation flags, step by step:
// a copy of the pixels, the rows into it, the copy back, the columns.
void MaskedBlurPlain(std::uint8_t* pixels, const std::uint8_t* takesPart, std::int32_t width,
                     std::int32_t height, std::int32_t radius, const std::int32_t* wc) {
  const std::size_t bytes = PlaneElements(width, height, 4, 1);
  std::unique_ptr<std::uint8_t[]> temp(NewArray<std::uint8_t>(bytes));
  CopyInParallel(temp.get(), pixels, bytes);
  const std::int64_t rowsPerBlock = BlockRows(static_cast<std::int64_t>(width) * (2 * radius + 1));

  // Horizontal pass: pixel buffer -> temp. Taps stop at the row's ends.
  // Rows are independent, and so are the rows of the vertical pass.
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::size_t rowStart = static_cast<std::size_t>(y) * width;
      const std::uint8_t* part = takesPart + rowStart;
      const std::uint8_t* src = pixels + rowStart * 4;
      std::uint8_t* dst = temp.get() + rowStart * 4;
      for (std::int32_t x = 0; x < width; ++x) {
        if (!part[x]) continue;
        const std::int32_t lo = std::max(x - radius, 0);
        const std::int32_t hi = std::min(x + radius, width - 1);
        std::int32_t s0 = 0, s1 = 0, s2 = 0, ws = 0;
        for (std::int32_t xx = lo; xx <= hi; ++xx) {
          if (!part[xx]) continue;
          const std::int32_t wk = wc[xx - x];
          const std::uint8_t* p = src + static_cast<std::size_t>(xx) * 4;
          s0 += wk * p[0];
          s1 += wk * p[1];
          s2 += wk * p[2];
          ws += wk;
        }
        std::uint8_t* o = dst + static_cast<std::size_t>(x) * 4;
        o[0] = static_cast<std::uint8_t>(s0 / ws);
        o[1] = static_cast<std::uint8_t>(s1 / ws);
        o[2] = static_cast<std::uint8_t>(s2 / ws);
      }
    }
  });
  CopyInParallel(pixels, temp.get(), bytes);

  // Vertical pass: temp -> pixel buffer. Taps stop at the column's ends.
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::int32_t lo = std::max(y - radius, 0);
      const std::int32_t hi = std::min(y + radius, height - 1);
      for (std::int32_t x = 0; x < width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * width + x;
        if (!takesPart[at]) continue;
        std::int32_t s0 = 0, s1 = 0, s2 = 0, ws = 0;
        for (std::int32_t yy = lo; yy <= hi; ++yy) {
          const std::size_t tap = static_cast<std::size_t>(yy) * width + x;
          if (!takesPart[tap]) continue;
          const std::int32_t wk = wc[yy - y];
          const std::uint8_t* p = temp.get() + tap * 4;
          s0 += wk * p[0];
          s1 += wk * p[1];
          s2 += wk * p[2];
          ws += wk;
        }
        std::uint8_t* o = pixels + at * 4;
        o[0] = static_cast<std::uint8_t>(s0 / ws);
        o[1] = static_cast<std::uint8_t>(s1 / ws);
        o[2] = static_cast<std::uint8_t>(s2 / ws);
      }
    }
  });
}

#if defined(__SSE2__)
// The same passes with the sums in vectors. A pixel is held as four 16-bit
// values, (blue, green, red, 1) where it takes part and zeros where it does
// not, so that one multiply-add gives the three weighted sums and the
// weight sum of the participating taps at once; taps past the plane's ends
// read zeros. The sums are exact integers, so their order does not matter.
// Two taps at a time through _mm_madd_epi16 (products at most 50 * 255),
// then each sum divided by the weight sum in single precision, which
// truncates to the integer quotient as in the plane blur: every sum s and
// weight sum v have s + v <= 256 v < 2^24 (the caller checks the weight
// table's sum).
//
// A non-participating pixel's sums are formed and dropped (its weight sum
// may be 0: the quotient is then meaningless and unused).
inline __m128i MaskedQuotient(__m128i sums) {
  const __m128 v = _mm_cvtepi32_ps(sums);
  return _mm_cvttps_epi32(_mm_div_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3))));
}

inline __m128i Load8(const std::int16_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Horizontal pass of row y into `out` (four 16-bit values a pixel): output
// pixels x and x + 1 from the line's pixels x + i, x + i + 1 and
// x + i + 1, x + i + 2 of taps i and i + 1. The line starts `radius`
// pixels left of the row and has zeros beyond both ends.
void MaskedRowVectors(const std::uint8_t* src, const std::uint8_t* part, std::int32_t width,
                      std::int32_t radius, const std::vector<std::int32_t>& pairs,
                      std::vector<std::int16_t>* line, std::int16_t* out) {
  const std::int32_t taps = 2 * radius + 1;  // odd: the last pair has a zero second weight
  for (std::int32_t x = 0; x < width; ++x) {
    std::int16_t* l = line->data() + (static_cast<std::size_t>(x) + radius) * 4;
    const std::uint8_t* p = src + static_cast<std::size_t>(x) * 4;
    const bool on = part[x] != 0;
    l[0] = on ? p[0] : 0;
    l[1] = on ? p[1] : 0;
    l[2] = on ? p[2] : 0;
    l[3] = on ? 1 : 0;
  }
  for (std::int32_t x = 0; x < width; x += 2) {
    __m128i first = _mm_setzero_si128(), second = _mm_setzero_si128();
    const std::int16_t* at = line->data() + static_cast<std::size_t>(x) * 4;
    for (std::int32_t i = 0; i < taps; i += 2) {
      const __m128i a = Load8(at + static_cast<std::size_t>(i) * 4);
      const __m128i b = Load8(at + static_cast<std::size_t>(i + 1) * 4);
      const __m128i w = _mm_set1_epi32(pairs[static_cast<std::size_t>(i / 2)]);
      first = _mm_add_epi32(first, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
      second = _mm_add_epi32(second, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i q0 = part[x] ? MaskedQuotient(first) : zero;
    const __m128i q1 = x + 1 < width && part[x + 1] ? MaskedQuotient(second) : zero;
    const __m128i both = _mm_packs_epi32(q0, q1);
    __m128i* to = reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4);
    if (x + 1 < width) {
      _mm_storeu_si128(to, both);
    } else {
      _mm_storel_epi64(to, both);
    }
  }
}

// Vertical pass of row y: the rows of the column's taps inside the plane,
// two at a time, for pixels x and x + 1; bytes 0-2 of participating pixels.
void MaskedColumnsVectors(const std::int16_t* rows, const std::uint8_t* takesPart, std::int32_t width,
                          std::int32_t height, std::int32_t radius, const std::int32_t* wc,
                          std::int32_t y, std::uint8_t* pixels) {
  const std::int32_t lo = std::max(y - radius, 0);
  const std::int32_t hi = std::min(y + radius, height - 1);
  const std::int32_t count = hi - lo + 1;
  const std::vector<std::int32_t> pairs = TapPairs(wc + lo - y, count);
  const std::size_t rowValues = static_cast<std::size_t>(width) * 4;
  const std::size_t rowStart = static_cast<std::size_t>(y) * width;
  const std::uint8_t* part = takesPart + rowStart;
  std::uint8_t* dst = pixels + rowStart * 4;
  for (std::int32_t x = 0; x < width; x += 2) {
    if (!part[x] && !(x + 1 < width && part[x + 1])) continue;
    __m128i first = _mm_setzero_si128(), second = _mm_setzero_si128();
    const std::int16_t* at = rows + static_cast<std::size_t>(lo) * rowValues + static_cast<std::size_t>(x) * 4;
    for (std::int32_t i = 0; i < count; i += 2) {
      const __m128i a = Load8(at + static_cast<std::size_t>(i) * rowValues);
      // The last row of an odd count is paired with itself at weight 0.
      const __m128i b = Load8(at + static_cast<std::size_t>(i + 1 < count ? i + 1 : i) * rowValues);
      const __m128i w = _mm_set1_epi32(pairs[static_cast<std::size_t>(i / 2)]);
      first = _mm_add_epi32(first, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
      second = _mm_add_epi32(second, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
    }
    for (int k = 0; k < 2 && x + k < width; ++k) {
      if (!part[x + k]) continue;
      alignas(16) std::int32_t q[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(q), MaskedQuotient(k == 0 ? first : second));
      std::uint8_t* o = dst + static_cast<std::size_t>(x + k) * 4;
      o[0] = static_cast<std::uint8_t>(q[0]);
      o[1] = static_cast<std::uint8_t>(q[1]);
      o[2] = static_cast<std::uint8_t>(q[2]);
    }
  }
}

void MaskedBlurVectors(std::uint8_t* pixels, const std::uint8_t* takesPart, std::int32_t width,
                       std::int32_t height, std::int32_t radius, const std::int32_t* wc) {
  const std::int32_t taps = 2 * radius + 1;
  const std::vector<std::int32_t> pairs = TapPairs(wc - radius, taps);
  // The horizontal results as four 16-bit values a pixel, zeros where a
  // pixel does not take part, and one zero pixel past the end (a pair of
  // pixels read at the last column of an odd width).
  const std::size_t values = PlaneElements(width, height, 4, sizeof(std::int16_t));
  std::unique_ptr<std::int16_t[]> rows(NewArray<std::int16_t>(static_cast<std::uint64_t>(values) + 4));
  std::fill(rows.get() + values, rows.get() + values + 4, std::int16_t{0});
  const std::int64_t rowsPerBlock = BlockRows(static_cast<std::int64_t>(width) * taps);
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    std::vector<std::int16_t> line((static_cast<std::size_t>(width) + 2 * radius + 4) * 4, 0);
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::size_t rowStart = static_cast<std::size_t>(y) * width;
      MaskedRowVectors(pixels + rowStart * 4, takesPart + rowStart, width, radius, pairs, &line,
                       rows.get() + rowStart * 4);
    }
  });
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y)
      MaskedColumnsVectors(rows.get(), takesPart, width, height, radius, wc, y, pixels);
  });
}
#endif

}  // namespace

void MaskedGaussianBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                        std::int32_t height, std::int32_t radius, std::uint8_t code1,
                        std::uint8_t code2) {
  if (pixels == nullptr || mask == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  const std::vector<std::int32_t> w = GaussianWeights(radius, kMaskedBlurDivisor);
  const std::int32_t* wc = w.data() + radius;  // wc[k] for k = -radius .. radius

  const std::size_t count = PlaneElements(width, height, 1, 1);
  std::unique_ptr<std::uint8_t[]> takesPart(NewArray<std::uint8_t>(count));
  ParallelFor(static_cast<std::int64_t>(count), kBlockWork * 4, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t i = first; i < end; ++i) {
      const std::uint8_t m = mask[i];
      takesPart[i] = (m == code1 || m == code2 || m == SEAM_PATH) ? 1 : 0;
    }
  });
#if defined(__SSE2__)
  std::int32_t sum = 0;
  for (std::int32_t v : w) sum += v;
  if (sum < (1 << 16)) {
    MaskedBlurVectors(pixels, takesPart.get(), width, height, radius, wc);
    return;
  }
#endif
  MaskedBlurPlain(pixels, takesPart.get(), width, height, radius, wc);
}

namespace {

// One line of a box blur: out[i] = the rounded mean of the values of the
// taking part positions among i - r ... i + r of the line (clamped to the
// line when `clamp`, else cut at its ends); positions that do not take part
// keep their value. Values and flags lie `stride` apart. A running sum.
void BoxLine(const std::int32_t* in, const std::uint8_t* part, std::int64_t stride,
             std::int32_t n, std::int32_t r, bool clamp, std::int32_t* out) {
  auto value = [&](std::int32_t i) { return in[static_cast<std::int64_t>(i) * stride]; };
  auto takes = [&](std::int32_t i) { return part == nullptr || part[static_cast<std::int64_t>(i) * stride] != 0; };
  // Window [i - r, i + r]: with clamping every tap counts, at the clamped
  // position; without, only the taps inside the line.
  auto tap = [&](std::int32_t i, std::int64_t* sum, std::int64_t* count, int sign) {
    if (clamp) {
      const std::int32_t at = ClampIndex(i, n - 1);
      if (takes(at)) {
        *sum += sign * value(at);
        *count += sign;
      }
    } else if (i >= 0 && i < n && takes(i)) {
      *sum += sign * value(i);
      *count += sign;
    }
  };
  std::int64_t sum = 0, count = 0;
  for (std::int32_t k = -r; k <= r; ++k) tap(k, &sum, &count, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i) * stride;
    out[at] = takes(i) && count > 0 ? static_cast<std::int32_t>((2 * sum + count) / (2 * count)) : in[at];
    tap(i + r + 1, &sum, &count, 1);
    tap(i - r, &sum, &count, -1);
  }
}

// Box passes over `planes` planes of 32-bit values (width x height each),
// with the flags of the positions that take part (null: all).
void BoxPasses(std::vector<std::vector<std::int32_t>>& planes, const std::uint8_t* part,
               std::int32_t width, std::int32_t height, std::int32_t r, bool clamp, int passes) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(width) * height);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::vector<std::int32_t>& plane : planes) {
      ParallelFor(height, BlockRows(width), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t y = first; y < end; ++y) {
          const std::size_t row = static_cast<std::size_t>(y) * width;
          BoxLine(plane.data() + row, part ? part + row : nullptr, 1, width, r, clamp, out.data() + row);
        }
      });
      ParallelFor(width, BlockRows(height), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t x = first; x < end; ++x)
          BoxLine(out.data() + x, part ? part + x : nullptr, width, height, r, clamp, plane.data() + x);
      });
    }
  }
}

}  // namespace

void BoxBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height, std::int32_t r,
                  int passes) {
  if (plane == nullptr || width <= 0 || height <= 0 || r < 1) return;
  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int32_t));
  std::vector<std::vector<std::int32_t>> planes(1, std::vector<std::int32_t>(plane, plane + count));
  BoxPasses(planes, nullptr, width, height, r, true, passes);
  for (std::size_t i = 0; i < count; ++i) plane[i] = static_cast<std::uint8_t>(planes[0][i]);
}

void MaskedBoxBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                   std::int32_t height, std::int32_t r, std::uint8_t code1, std::uint8_t code2,
                   int passes) {
  if (pixels == nullptr || mask == nullptr || width <= 0 || height <= 0 || r < 1) return;
  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int32_t));
  std::vector<std::uint8_t> part(count);
  std::vector<std::vector<std::int32_t>> planes(3, std::vector<std::int32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t m = mask[i];
    part[i] = (m == code1 || m == code2 || m == SEAM_PATH) ? 1 : 0;
    for (int c = 0; c < 3; ++c) planes[c][i] = pixels[i * 4 + c];
  }
  BoxPasses(planes, part.data(), width, height, r, false, passes);
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) pixels[i * 4 + c] = static_cast<std::uint8_t>(planes[c][i]);
}

void ResizeBytesBilinear(std::vector<std::uint8_t>& plane, std::int32_t srcWidth,
                         std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight) {
  ResizeBilinear(plane, srcWidth, srcHeight, dstWidth, dstHeight, 1, 1);
}

void ResizeRasterBilinear(std::vector<std::uint8_t>& pixels, std::int32_t srcWidth,
                          std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight) {
  ResizeBilinear(pixels, srcWidth, srcHeight, dstWidth, dstHeight, 4, 3);
}
