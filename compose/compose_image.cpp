#include "compose/compose_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "compose/blend.h"
#include "compose/compose_step.h"
#include "compose/seam.h"
#include "compose/split_overlap.h"
#include "image/raster.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if IS_WIDE_LANES
#include <immintrin.h>
#endif

namespace {

void Notify(const ComposeObserver* observer, const char* stage, const Canvas& canvas) {
  if (observer != nullptr && observer->notify != nullptr)
    observer->notify(observer->context, stage, canvas);
}

// Cost of a cell that the seam should avoid: image edges and the border of
// the composed area.
constexpr std::int32_t kAvoidCost = 1000;
// Half-length of the cross of avoided cells around a ring pixel, and the
// radius of the widening of expensive cells before the seam search.
constexpr int kCrossArm = 9;
constexpr int kDilateRadius = 3;

// Positions whose sample lies at least this far left of (or above) the first
// pixel centre are outside the picture. Single-precision constant.
constexpr float kInsideMargin = -0.49f;
// Ring width toward the far edges. Single-precision constant.
constexpr float kFarEdgeMargin = 1.2f;

// Work of the parallel loops: rows of a band of the warp pass (at least
// two), pixels a block should hold.
constexpr std::int64_t kBandRows = 8;
constexpr std::int64_t kBlockPixels = 1 << 12;

// Copies the warped picture where it alone covers the canvas (code 1), bytes
// 0-2 only; used when the overlap rectangle is empty and nothing is blended.
void CopyNewOnly(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::int64_t rows = static_cast<std::int64_t>(step.ymax) - step.ymin + 1;
  const std::int64_t columns = static_cast<std::int64_t>(step.xmax) - step.xmin + 1;
  const std::int64_t minRows = BlockRows(columns, kBlockPixels);
  ParallelFor(rows, minRows, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = step.ymin + first; y < step.ymin + end; ++y) {
      const std::int64_t cy = y - canvas.offy;
      if (cy < 0 || cy >= canvas.height) continue;
      const std::uint8_t* maskRow = MaskRow(canvas, cy);
      std::uint8_t* pixelRow = CanvasRow(canvas, cy);
      for (std::int64_t x = step.xmin; x <= step.xmax; ++x) {
        const std::int64_t cx = x - canvas.offx;
        if (cx < 0 || cx >= canvas.width || maskRow[cx] != COVER_NEW_ONLY) continue;
        const std::uint8_t* n = RasterPixel(warped, static_cast<std::int32_t>(y - step.ymin),
                                            static_cast<std::int32_t>(x - step.xmin));
        std::memcpy(pixelRow + cx * 4, n, 3);
      }
    }
  });
}

// The four pixels a bilinear sample at (x, y) reads, rows r0 and r1,
// columns c0 and c1, and its weights fx, fy toward r1 and c1.
struct SampleCell {
  std::int32_t c0, r0, c1, r1;
  double fx, fy;
};

inline SampleCell CellAt(const Raster* image, float x, float y) {
  const std::int32_t w = image->width, h = image->height;
  std::int32_t c0 = TruncateToInt32(x), r0 = TruncateToInt32(y);
  // No correct caller passes a position outside the stated range; the
  // clamps keep a release build inside the picture all the same.
  IS_EXPECT(c0 >= 0 && c0 <= w - 1 && r0 >= 0 && r0 <= h - 1);
  c0 = std::min(std::max(c0, 0), w - 1);
  r0 = std::min(std::max(r0, 0), h - 1);
  SampleCell cell;
  cell.c0 = c0;
  cell.r0 = r0;
  cell.c1 = c0 + 1 < w - 1 ? c0 + 1 : w - 1;
  cell.r1 = r0 + 1 < h - 1 ? r0 + 1 : h - 1;
  // Float minus integer is float arithmetic (exact here); the blend itself is
  // evaluated in double precision.
  cell.fx = x - static_cast<float>(c0);
  cell.fy = y - static_cast<float>(r0);
  return cell;
}

// The sampler of the warp pass, inlined there.
inline void Bilinear(const Raster* image, float x, float y, std::uint8_t* out) {
  const SampleCell cell = CellAt(image, x, y);
  const double fx = cell.fx, fy = cell.fy;
  const std::uint8_t* p00 = RasterPixel(image, cell.r0, cell.c0);
  const std::uint8_t* p10 = RasterPixel(image, cell.r0, cell.c1);
  const std::uint8_t* p01 = RasterPixel(image, cell.r1, cell.c0);
  const std::uint8_t* p11 = RasterPixel(image, cell.r1, cell.c1);
  for (int k = 0; k < 3; ++k) {
    const double v = (1.0 - fy) * ((1.0 - fx) * p00[k] + fx * p10[k]) +
                     fy * ((1.0 - fx) * p01[k] + fx * p11[k]);
    const std::int32_t t = TruncateToInt32(v);
    out[k] = static_cast<std::uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
  }
}

#if defined(__SSE2__)
// Bytes 0-3 of a pixel as two pairs of doubles.
inline void WidenPixel(const std::uint8_t* p, __m128d* low, __m128d* high) {
  std::int32_t four;
  std::memcpy(&four, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
  *low = _mm_cvtepi32_pd(words);
  *high = _mm_cvtepi32_pd(_mm_srli_si128(words, 8));
}
#endif

// The warp pass's sample: Bilinear's bytes 0-2 and a fourth byte 0. With
// SSE2 two bytes at a time in a pair of doubles, each lane the same
// products and sums in the same order as Bilinear's (no contraction), so
// the same bits; the clamp to 0 ... 255 by the saturating packs, as the
// truncated values lie in the 32-bit range.
inline void WarpSample(const Raster* image, float x, float y, std::uint8_t* out) {
#if defined(__SSE2__)
  const SampleCell cell = CellAt(image, x, y);
  const double fx = cell.fx, fy = cell.fy;
  __m128d p00[2], p10[2], p01[2], p11[2];
  WidenPixel(RasterPixel(image, cell.r0, cell.c0), &p00[0], &p00[1]);
  WidenPixel(RasterPixel(image, cell.r0, cell.c1), &p10[0], &p10[1]);
  WidenPixel(RasterPixel(image, cell.r1, cell.c0), &p01[0], &p01[1]);
  WidenPixel(RasterPixel(image, cell.r1, cell.c1), &p11[0], &p11[1]);
  const __m128d gx = _mm_set1_pd(1.0 - fx), vx = _mm_set1_pd(fx);
  const __m128d gy = _mm_set1_pd(1.0 - fy), vy = _mm_set1_pd(fy);
  __m128i t[2];
  for (int k = 0; k < 2; ++k) {
    const __m128d top = _mm_add_pd(_mm_mul_pd(gx, p00[k]), _mm_mul_pd(vx, p10[k]));
    const __m128d bottom = _mm_add_pd(_mm_mul_pd(gx, p01[k]), _mm_mul_pd(vx, p11[k]));
    t[k] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(gy, top), _mm_mul_pd(vy, bottom)));
  }
  const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi64(t[0], t[1]), _mm_setzero_si128());
  const std::uint32_t bytes =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words))) & 0x00FFFFFFu;
  std::memcpy(out, &bytes, 4);
#else
  Bilinear(image, x, y, out);
  out[3] = 0;
#endif
}

#if IS_WIDE_LANES
// WarpSample with AVX: the pixel's four bytes as four doubles in one
// register, each lane the same products and sums in the same order as the
// pairs above (no fused multiply-add), so the same bits; the fourth lane's
// result is dropped.
__attribute__((target("avx"))) inline __m256d WidenPixelAvx(const std::uint8_t* p) {
  std::int32_t four;
  std::memcpy(&four, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

__attribute__((target("avx"))) inline void WarpSampleAvx(const Raster* image, float x, float y,
                                                         std::uint8_t* out) {
  const SampleCell cell = CellAt(image, x, y);
  const double fx = cell.fx, fy = cell.fy;
  const __m256d p00 = WidenPixelAvx(RasterPixel(image, cell.r0, cell.c0));
  const __m256d p10 = WidenPixelAvx(RasterPixel(image, cell.r0, cell.c1));
  const __m256d p01 = WidenPixelAvx(RasterPixel(image, cell.r1, cell.c0));
  const __m256d p11 = WidenPixelAvx(RasterPixel(image, cell.r1, cell.c1));
  const __m256d gx = _mm256_set1_pd(1.0 - fx), vx = _mm256_set1_pd(fx);
  const __m256d gy = _mm256_set1_pd(1.0 - fy), vy = _mm256_set1_pd(fy);
  const __m256d top = _mm256_add_pd(_mm256_mul_pd(gx, p00), _mm256_mul_pd(vx, p10));
  const __m256d bottom = _mm256_add_pd(_mm256_mul_pd(gx, p01), _mm256_mul_pd(vx, p11));
  const __m128i t = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(gy, top), _mm256_mul_pd(vy, bottom)));
  const __m128i words = _mm_packs_epi32(t, _mm_setzero_si128());
  const std::uint32_t bytes =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words))) & 0x00FFFFFFu;
  std::memcpy(out, &bytes, 4);
}
#endif

}  // namespace

void PlaceReferenceImage(const Raster* reference, const Canvas& canvas) {
  // Rows and columns that would land outside the canvas are skipped.
  const std::int64_t minRows = BlockRows(reference->width, kBlockPixels);
  ParallelFor(reference->height, minRows, [&](std::int64_t first, std::int64_t end) {
    for (std::int32_t j = static_cast<std::int32_t>(first); j < end; ++j) {
      const std::int64_t cy = static_cast<std::int64_t>(j) - canvas.offy;
      if (cy < 0 || cy >= canvas.height) continue;
      std::uint8_t* pixelRow = CanvasRow(canvas, cy);
      std::uint8_t* maskRow = MaskRow(canvas, cy);
      for (std::int32_t i = 0; i < reference->width; ++i) {
        const std::int64_t cx = static_cast<std::int64_t>(i) - canvas.offx;
        if (cx < 0 || cx >= canvas.width) continue;
        std::memcpy(pixelRow + cx * 4, RasterPixel(reference, j, i), 4);
        maskRow[cx] = COVER_MOSAIC;
      }
    }
  });
}

void SampleBilinear(const Raster* image, float x, float y, std::uint8_t* out) {
  if (image->width < 1 || image->height < 1) {
    out[0] = out[1] = out[2] = 0;  // no pixel to sample from
    return;
  }
  Bilinear(image, x, y, out);
}

std::int32_t OverlapCost(const std::uint8_t* newPixel, const std::uint8_t* oldPixel) {
  const std::int32_t diff = (std::abs(newPixel[0] - oldPixel[0]) + std::abs(newPixel[1] - oldPixel[1]) +
                             std::abs(newPixel[2] - oldPixel[2])) /
                            3;
  std::int32_t cost = (diff * diff) >> 6;
  if (cost > 30) cost = cost + 100 < 800 ? cost + 100 : 800;
  return cost;
}

void SetNewOutline(ComposeStep* step, const Quad& outline) {
  step->newOutline = outline;
  step->xmin = QuadMinX(outline);
  step->xmax = QuadMaxX(outline);
  step->ymin = QuadMinY(outline);
  step->ymax = QuadMaxY(outline);
}

void BeginComposeStep(const Raster* image, const AffineTransform& mosaicToImage,
                      const Canvas& canvas, const Quad& composedOutline, ComposeStep* step) {
  step->canvas = canvas;
  step->composedOutline = composedOutline;
  Quad outline;
  QuadFromBounds(0, image->width - 1, 0, image->height - 1, &outline);
  AffineTransform imageToMosaic;
  InvertTransform(mosaicToImage, &imageToMosaic);
  TransformPointsInt(outline.corner, imageToMosaic, 4);
  SetNewOutline(step, outline);

  const std::int32_t cxmin = QuadMinX(composedOutline), cxmax = QuadMaxX(composedOutline);
  const std::int32_t cymin = QuadMinY(composedOutline), cymax = QuadMaxY(composedOutline);
  // The sums are formed in 64 bits: the bounds of a far-off box can add up
  // past the 32-bit range, while their halves always fit.
  auto centre = [](std::int32_t hi, std::int32_t lo) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(hi) + lo) / 2);
  };
  step->composedCentre = IntPoint{centre(cxmax, cxmin), centre(cymax, cymin)};
  step->newCentre = IntPoint{centre(step->xmax, step->xmin), centre(step->ymax, step->ymin)};

  step->ox0 = std::max(step->xmin, cxmin);
  step->ox1 = std::min(step->xmax, cxmax);
  step->oy0 = std::max(step->ymin, cymin);
  step->oy1 = std::min(step->ymax, cymax);
  const std::int64_t sw = static_cast<std::int64_t>(step->ox1) - step->ox0 + 1;
  const std::int64_t sh = static_cast<std::int64_t>(step->oy1) - step->oy0 + 1;
  step->sw = static_cast<std::int32_t>(std::max<std::int64_t>(std::min<std::int64_t>(sw, INT32_MAX), INT32_MIN));
  step->sh = static_cast<std::int32_t>(std::max<std::int64_t>(std::min<std::int64_t>(sh, INT32_MAX), INT32_MIN));

  // The box of a broken transform may not even have a size that fits.
  const std::int64_t ww = static_cast<std::int64_t>(step->xmax) - step->xmin + 1;
  const std::int64_t wh = static_cast<std::int64_t>(step->ymax) - step->ymin + 1;
  if (ww > INT32_MAX || wh > INT32_MAX) throw std::bad_alloc();

  step->seamCostMap.reset();
  if (step->sw >= 1 && step->sh >= 1) {
    const std::uint64_t cells = static_cast<std::uint64_t>(step->sw) * static_cast<std::uint64_t>(step->sh);
    step->seamCostMap.reset(NewArray<std::int32_t>(cells));
    std::int32_t* costs = step->seamCostMap.get();
    const std::int64_t count = static_cast<std::int64_t>(cells);
    ParallelFor(count, kBlockPixels, [costs](std::int64_t first, std::int64_t end) {
      std::fill(costs + first, costs + end, kAvoidCost);
    });
  }
  step->warpedImage.reset(CreateRaster(static_cast<std::int32_t>(ww), static_cast<std::int32_t>(wh)));
  std::uint8_t* warped = step->warpedImage->pixels;
  ParallelFor(ww * wh, kBlockPixels, [warped](std::int64_t first, std::int64_t end) {
    std::memset(warped + first * 4, 0xFF, static_cast<std::size_t>(end - first) * 4);
  });
  step->candidates.reset(new EndpointCandidates);
  step->candidates->count = 0;
}

namespace {

// Where the warp pass of some rows puts its endpoint candidates: the step's
// own list (rows visited in scan order by one thread), or a list of a band
// of rows, appended to the step's list in band order afterwards.
struct CandidateSink {
  EndpointCandidates* list;  // or
  std::vector<IntPoint>* band;
  void Add(IntPoint p) {
    if (list != nullptr) {
      if (list->count < kEndpointCandidateLimit) list->point[list->count++] = p;
    } else if (band->size() < static_cast<std::size_t>(kEndpointCandidateLimit)) {
      band->push_back(p);
    }
  }
};

// The cross of avoided cells around a ring pixel at overlap position
// (ux, uy). crossesNow: all four arms as the pixel is visited (one thread
// visiting the rows in scan order); otherwise only the pixel's own cell is
// marked here and AvoidedCrosses writes the arms later.
inline void MarkCross(std::int32_t* costs, std::int64_t sw, std::int64_t sh, std::int64_t ux,
                      std::int64_t uy, bool crossesNow) {
  if (!crossesNow) {
    costs[uy * sw + ux] = kAvoidCost;
    return;
  }
  // The arms pointing down and right are overwritten where the pass later
  // visits overlap pixels.
  for (std::int64_t k = 0; k <= kCrossArm; ++k) {
    costs[std::min(uy + k, sh - 1) * sw + ux] = kAvoidCost;
    costs[std::max(uy - k, static_cast<std::int64_t>(0)) * sw + ux] = kAvoidCost;
    costs[uy * sw + std::min(ux + k, sw - 1)] = kAvoidCost;
    costs[uy * sw + std::max(ux - k, static_cast<std::int64_t>(0))] = kAvoidCost;
  }
}

// True where the overlap pixel at column cx of mask row `row` is on the
// border of the composed area: a neighbour left, right, above or below is
// off the canvas (above, below null at its top and bottom) or was no
// mosaic before this step. Codes 0 and 1 mean "not mosaic before this
// step", whether the neighbour was visited already (0 stays 0 or becomes
// 1, 255 becomes 100, 2 or 254 or stays 255) or not.
inline bool OnComposedBorder(const std::uint8_t* above, const std::uint8_t* row,
                             const std::uint8_t* below, std::int64_t cx, std::int64_t width) {
  auto notMosaic = [](std::uint8_t c) { return c == COVER_NONE || c == COVER_NEW_ONLY; };
  return below == nullptr || notMosaic(below[cx]) || cx + 1 == width || notMosaic(row[cx + 1]) ||
         above == nullptr || notMosaic(above[cx]) || cx == 0 || notMosaic(row[cx - 1]);
}

// True where the source position (sx, sy) of a width x height picture is
// near its edge. The single-precision margin is added to the position and
// compared in double precision (the sum is not rounded to a float).
inline bool NearPictureEdge(double sx, double sy, double width, double height) {
  const double farEdgeMargin = kFarEdgeMargin;
  return sx < 1.0 || width <= sx + farEdgeMargin || sy < 1.0 || height <= sy + farEdgeMargin;
}

#if IS_WIDE_LANES
// The source positions of mosaic columns x0 ... x0 + 3 of a row with AVX,
// each lane the scalar loop's operations: ((a*x + by) + c) and
// ((d*x + ey) + f) in double precision from the float column, rounded to
// floats (into sx, sy), and its inside test on them in double precision
// (ordered comparisons: false on a NaN, as the scalar ones). Bit k of the
// result is set where column x0 + k is inside.
__attribute__((target("avx"))) inline int WarpPositionsAvx(const AffineTransform& t,
                                                           std::int32_t x0, double by, double ey,
                                                           double width, double height, float* sx,
                                                           float* sy) {
  const __m256d dx =
      _mm256_cvtps_pd(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x0), _mm_setr_epi32(0, 1, 2, 3))));
  const __m128 fx = _mm256_cvtpd_ps(_mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(t.a), dx), _mm256_set1_pd(by)), _mm256_set1_pd(t.c)));
  const __m128 fy = _mm256_cvtpd_ps(_mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(t.d), dx), _mm256_set1_pd(ey)), _mm256_set1_pd(t.f)));
  _mm_storeu_ps(sx, fx);
  _mm_storeu_ps(sy, fy);
  const __m256d px = _mm256_cvtps_pd(fx), py = _mm256_cvtps_pd(fy);
  const __m256d margin = _mm256_set1_pd(static_cast<double>(kInsideMargin));
  const __m256d inX = _mm256_and_pd(_mm256_cmp_pd(px, margin, _CMP_GT_OQ),
                                    _mm256_cmp_pd(px, _mm256_set1_pd(width), _CMP_LT_OQ));
  const __m256d inY = _mm256_and_pd(_mm256_cmp_pd(py, margin, _CMP_GT_OQ),
                                    _mm256_cmp_pd(py, _mm256_set1_pd(height), _CMP_LT_OQ));
  return _mm256_movemask_pd(_mm256_and_pd(inX, inY));
}
#endif

// The warp pass over rows y of [yFirst, yEnd] (mosaic coordinates), its
// positions four columns at a time by WarpPositionsAvx and its samples by
// WarpSampleAvx, or both one pixel at a time. Inlined into each caller, so
// that the AVX version's whole loop is compiled for AVX.
template <bool kAvx>
__attribute__((always_inline)) inline void WarpRowsWith(const Raster* image,
                                                        const AffineTransform& mosaicToImage,
                                                        ComposeStep* step, std::int64_t yFirst,
                                                        std::int64_t yEnd, bool crossesNow,
                                                        CandidateSink candidates) {
  const Canvas& canvas = step->canvas;
  const std::int32_t W = image->width, H = image->height;
  const std::int64_t CW = canvas.width, CH = canvas.height;
  const std::int32_t sw = step->sw, sh = step->sh;
  const std::int32_t ox0 = step->ox0, oy0 = step->oy0;
  const bool hasOverlapRect = step->seamCostMap != nullptr;
  std::int32_t* costs = step->seamCostMap.get();
  Raster* warped = step->warpedImage.get();
  const double insideMargin = kInsideMargin;
  const double dW = W, dH = H;

  for (std::int64_t y = yFirst; y <= yEnd; ++y) {
    const std::int64_t cy = y - canvas.offy;
    if (cy < 0 || cy >= CH) continue;
    std::uint8_t* maskRow = MaskRow(canvas, cy);
    // The rows above and below, null at the canvas's top and bottom.
    const std::uint8_t* maskAbove = cy > 0 ? MaskRow(canvas, cy - 1) : nullptr;
    const std::uint8_t* maskBelow = cy + 1 < CH ? MaskRow(canvas, cy + 1) : nullptr;
    const std::uint8_t* pixelRow = canvas.pixelRows != nullptr ? CanvasRow(canvas, cy) : nullptr;
    std::uint8_t* warpedRow = RasterPixel(warped, static_cast<std::int32_t>(y - step->ymin), 0);
    // TransformPoint's sums, (a*x + b*y) + c and (d*x + e*y) + f in double
    // precision from float coordinates, with the row's products b*y and
    // e*y formed once: the same operations on the same values.
    const double dy = static_cast<float>(y);
    const double by = mosaicToImage.b * dy, ey = mosaicToImage.e * dy;
    // The pixel at mosaic column x, its source position (sx, sy) inside
    // the picture. Forced inline as the loop itself (a lambda is a function
    // of its own, compiled for the baseline otherwise).
    auto visit = [&](std::int64_t x, float sx, float sy) __attribute__((always_inline)) {
      const std::int64_t cx = x - canvas.offx;
      const bool wasComposed = maskRow[cx] == COVER_MOSAIC;
      std::uint8_t* n = warpedRow + (x - step->xmin) * 4;
#if IS_WIDE_LANES
      if constexpr (kAvx) WarpSampleAvx(image, sx, sy, n);
      else
#endif
        WarpSample(image, sx, sy, n);
      maskRow[cx] = COVER_NEW_ONLY;
      if (!wasComposed) return;

      // Overlap pixel. The composed outline bounds the mosaic, so every
      // overlap pixel lies in the overlap rectangle.
      const std::int64_t ux = x - ox0, uy = y - oy0;
      const bool inOverlapRect = hasOverlapRect && ux >= 0 && ux < sw && uy >= 0 && uy < sh;
      IS_EXPECT(inOverlapRect);
      if (!inOverlapRect) {
        // Mosaic outside the composed box (an outline that does not bound
        // the mosaic): nothing to blend against here, the mosaic stays.
        maskRow[cx] = COVER_MOSAIC;
        return;
      }
      const std::uint8_t* o = pixelRow + cx * 4;
      costs[uy * sw + ux] = OverlapCost(n, o);
      maskRow[cx] = OVERLAP_OPEN;

      const bool onBorder = OnComposedBorder(maskAbove, maskRow, maskBelow, cx, CW);
      const bool nearEdge = NearPictureEdge(sx, sy, dW, dH);
      if (onBorder && nearEdge)
        candidates.Add(IntPoint{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)});
      // Two independent rings: the border of the composed area takes the new
      // picture, the new picture's edge keeps the mosaic (which wins).
      if (onBorder) maskRow[cx] = SIDE_NEW;
      if (nearEdge) maskRow[cx] = SIDE_OLD;
      // Keep the seam away from both rings: a cross of avoided cells.
      if (onBorder || nearEdge) MarkCross(costs, sw, sh, ux, uy, crossesNow);
    };
    // The columns on the canvas.
    const std::int64_t xEnd = std::min<std::int64_t>(step->xmax, canvas.offx + CW - 1) + 1;
    std::int64_t x = std::max<std::int64_t>(step->xmin, canvas.offx);
#if IS_WIDE_LANES
    if constexpr (kAvx) {
      for (; x + 4 <= xEnd; x += 4) {
        float sx[4], sy[4];
        const int inside = WarpPositionsAvx(mosaicToImage, static_cast<std::int32_t>(x), by, ey,
                                            dW, dH, sx, sy);
        for (int k = 0; k < 4; ++k)
          if ((inside >> k) & 1) visit(x + k, sx[k], sy[k]);
      }
    }
#endif
    for (; x < xEnd; ++x) {
      const double dx = static_cast<float>(x);
      FloatPoint s;
      s.x = static_cast<float>((mosaicToImage.a * dx + by) + mosaicToImage.c);
      s.y = static_cast<float>((mosaicToImage.d * dx + ey) + mosaicToImage.f);
      const double sx = s.x, sy = s.y;
      if (sx > insideMargin && sx < dW && sy > insideMargin && sy < dH) visit(x, s.x, s.y);
    }
  }
}

#if IS_WIDE_LANES
__attribute__((target("avx"))) void WarpRowsAvx(const Raster* image,
                                                const AffineTransform& mosaicToImage,
                                                ComposeStep* step, std::int64_t yFirst,
                                                std::int64_t yEnd, bool crossesNow,
                                                CandidateSink candidates) {
  WarpRowsWith<true>(image, mosaicToImage, step, yFirst, yEnd, crossesNow, candidates);
}
#endif

void WarpRows(const Raster* image, const AffineTransform& mosaicToImage, ComposeStep* step,
              std::int64_t yFirst, std::int64_t yEnd, bool crossesNow, CandidateSink candidates) {
#if IS_WIDE_LANES
  if (AvxLanes()) {
    WarpRowsAvx(image, mosaicToImage, step, yFirst, yEnd, crossesNow, candidates);
    return;
  }
#endif
  WarpRowsWith<false>(image, mosaicToImage, step, yFirst, yEnd, crossesNow, candidates);
}

// The arms of the crosses around the ring pixels, for overlap rows
// [uyFirst, uyEnd), once every pixel of the step was visited. Of the arms
// a visit in scan order writes, those pointing up and left survive (their
// cells were visited before the ring pixel); those pointing down and right
// survive only on cells without a cost of their own, which hold the avoided
// cost already. So the rows here take the up arms of the ring pixels up to
// kCrossArm rows below them and the left arms of their own ring pixels,
// which is what the visit in scan order leaves.
void AvoidedCrosses(const ComposeStep& step, std::int64_t uyFirst, std::int64_t uyEnd) {
  const Canvas& canvas = step.canvas;
  const std::int64_t sw = step.sw, sh = step.sh;
  const IntPoint origin = OverlapCanvasOrigin(step);
  std::int32_t* costs = step.seamCostMap.get();
  const std::int64_t last = std::min(uyEnd - 1 + kCrossArm, sh - 1);
  for (std::int64_t py = uyFirst; py <= last; ++py) {
    const std::int64_t cy = origin.y + py;
    if (cy < 0 || cy >= canvas.height) continue;
    const std::uint8_t* maskRow = MaskRow(canvas, cy);
    const std::int64_t upFrom =
        std::max(std::max(py - kCrossArm, static_cast<std::int64_t>(0)), uyFirst);
    const std::int64_t upTo = std::min(py, uyEnd - 1);
    for (std::int64_t px = 0; px < sw; ++px) {
      const std::int64_t cx = origin.x + px;
      if (cx < 0 || cx >= canvas.width) continue;
      const std::uint8_t c = maskRow[cx];
      if (c != SIDE_NEW && c != SIDE_OLD) continue;
      for (std::int64_t y = upFrom; y <= upTo; ++y) costs[y * sw + px] = kAvoidCost;
      if (py < uyEnd) {
        for (std::int64_t x = std::max(px - kCrossArm, static_cast<std::int64_t>(0)); x <= px; ++x)
          costs[py * sw + x] = kAvoidCost;
      }
    }
  }
}

}  // namespace

void WarpPass(const Raster* image, const AffineTransform& mosaicToImage, ComposeStep* step) {
  const std::int64_t rows = static_cast<std::int64_t>(step->ymax) - step->ymin + 1;
  const std::int64_t columns = static_cast<std::int64_t>(step->xmax) - step->xmin + 1;
  // Bands of at least two rows (kBandRows, or enough for a block's worth of
  // pixels).
  const std::int64_t bandRows = std::max(kBandRows, BlockRows(columns, kBlockPixels));
  const std::int64_t bands = rows / bandRows;
  if (WorkerPoolThreads(CurrentWorkerPool()) <= 1 || bands < 2) {
    WarpRows(image, mosaicToImage, step, step->ymin, step->ymax, true,
             CandidateSink{step->candidates.get(), nullptr});
    return;
  }
  // Side by side: every band visits its rows but the last, then every band
  // its last row. A visit reads the mask of the rows above and below; in
  // either phase those rows are the band's own or rows no thread writes at
  // that time, and their codes say "mosaic before this step" exactly when
  // they did before the visit, so every pixel gets the codes of a visit in
  // scan order. The crosses follow once all rows are done.
  std::vector<std::vector<IntPoint>> found(static_cast<std::size_t>(2 * bands));
  auto bandStart = [&](std::int64_t b) { return step->ymin + rows * b / bands; };
  for (int phase = 0; phase < 2; ++phase) {
    ParallelFor(bands, 1, [&](std::int64_t first, std::int64_t end) {
      for (std::int64_t b = first; b < end; ++b) {
        const std::int64_t lastRow = bandStart(b + 1) - 1;
        const std::int64_t from = phase == 0 ? bandStart(b) : lastRow;
        const std::int64_t to = phase == 0 ? lastRow - 1 : lastRow;
        WarpRows(image, mosaicToImage, step, from, to, false,
                 CandidateSink{nullptr, &found[static_cast<std::size_t>(2 * b + phase)]});
      }
    });
  }
  EndpointCandidates* candidates = step->candidates.get();
  for (const std::vector<IntPoint>& band : found) {
    for (const IntPoint& p : band) {
      if (candidates->count == kEndpointCandidateLimit) break;
      candidates->point[candidates->count++] = p;
    }
  }
  if (step->seamCostMap == nullptr) return;
  ParallelFor(step->sh, 16,
              [&](std::int64_t first, std::int64_t end) { AvoidedCrosses(*step, first, end); });
}

bool SampleIntoStep(const Raster* image, const AffineTransform& mosaicToImage,
                    const Canvas& canvas, const Quad& composedOutline, ComposeStep* step,
                    const ComposeObserver* observer) {
  // A picture without pixels covers nothing.
  if (image->width < 1 || image->height < 1) return false;
  BeginComposeStep(image, mosaicToImage, canvas, composedOutline, step);
  WarpPass(image, mosaicToImage, step);
  Notify(observer, "warp", canvas);
  return true;
}

void FinishComposeStep(ComposeStep* step, Quad* composedOutline, const ComposeObserver* observer) {
  const Canvas& canvas = step->canvas;
  if (step->sw >= 1 && step->sh >= 1) {
    if (step->candidates->count >= 1) {
      DilateCosts(step->seamCostMap.get(), step->sw, step->sh, kDilateRadius);
      const SeamEndpoints ends = ChooseSeamEndpoints(*step);
      TraceSeam(*step, ends.start, ends.end);
      Notify(observer, "seam", canvas);
      SplitOverlap(*step);
    } else {
      SplitOverlapWithoutSeam(*step);
    }
    // The costs have done their work: the blend's planes take their place,
    // one overlap-sized block fewer at the step's peak.
    step->seamCostMap.reset();
    Notify(observer, "split", canvas);
    BlendOverlap(*step);
  } else {
    // The new box misses the composed box: there is no overlap to blend, the
    // picture is copied where it alone covers the canvas.
    Notify(observer, "split", canvas);
    CopyNewOnly(*step);
  }

  const std::int32_t width = canvas.width;
  const std::int64_t minRows = BlockRows(width, kBlockPixels * 8);
  ParallelFor(canvas.height, minRows, [&canvas, width](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = first; y < end; ++y) {
      std::uint8_t* row = MaskRow(canvas, y);
      for (std::int32_t x = 0; x < width; ++x)
        if (row[x] != COVER_NONE) row[x] = COVER_MOSAIC;
    }
  });

  const std::int32_t xmin = std::min(step->xmin, QuadMinX(*composedOutline));
  const std::int32_t xmax = std::max(step->xmax, QuadMaxX(*composedOutline));
  const std::int32_t ymin = std::min(step->ymin, QuadMinY(*composedOutline));
  const std::int32_t ymax = std::max(step->ymax, QuadMaxY(*composedOutline));
  QuadFromBounds(xmin, xmax, ymin, ymax, composedOutline);
}

void ComposeImage(const Raster* image, const AffineTransform& mosaicToImage, const Canvas& canvas,
                  Quad* composedOutline, const ComposeObserver* observer) {
  ComposeStep step;
  if (SampleIntoStep(image, mosaicToImage, canvas, *composedOutline, &step, observer))
    FinishComposeStep(&step, composedOutline, observer);
}
