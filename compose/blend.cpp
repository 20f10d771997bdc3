#include "compose/blend.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "compose/coverage_codes.h"
#include "compose/filters.h"
#include "image/raster.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Radius of the fine weight blur, at full overlap size.
constexpr std::int32_t kFineRadius = 20;

// The warp pass gives every pixel it samples the fourth byte 0; pixels of
// the warped picture that map outside the new picture keep the fill 0xFF.
inline bool InsideNewPicture(const std::uint8_t* warpedPixel) { return warpedPixel[3] != 0xFF; }

}  // namespace

int BlendRadius(int width, int height) {
  const int r = width / 20 < height / 20 ? width / 20 : height / 20;
  return r < 10 ? 10 : (r > 40 ? 40 : r);
}

std::uint8_t BlendValue(std::int32_t d, std::int32_t e, std::int32_t o, std::int32_t ol,
                        std::int32_t n, std::int32_t nl) {
  const std::int32_t v =
      ((d - 2) * (o - ol) + (254 - d) * (n - nl) + (e - 2) * ol + (254 - e) * nl) / 252;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

std::uint8_t BlendValueWide(std::int32_t d, std::int32_t e, std::int32_t w, std::int32_t o,
                            std::int32_t ol, std::int32_t n, std::int32_t nl, std::int32_t delta) {
  const std::int32_t v = ((d - 2) * (o - ol) + (254 - d) * (n - nl) + (e - 2) * ol +
                          (254 - e) * nl + (w - e) * delta) /
                         252;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

int WideToneRadius(int gridWidth, int gridHeight) {
  const int r = std::min(gridWidth, gridHeight) / 4;
  return r < 1 ? 1 : r;
}

namespace {

// Chamfer distances (3 across, 4 diagonal) of every cell to the nearest
// cell with the given code, in two passes; kFar where there is none.
constexpr std::int32_t kFar = 1 << 29;
std::vector<std::int32_t> DistancesTo(const std::vector<std::uint8_t>& codes, std::int32_t width,
                                      std::int32_t height, std::uint8_t code) {
  std::vector<std::int32_t> d(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) d[i] = codes[i] == code ? 0 : kFar;
  auto at = [&](std::int32_t x, std::int32_t y) -> std::int32_t& {
    return d[static_cast<std::size_t>(y) * width + x];
  };
  auto relax = [&](std::int32_t x, std::int32_t y, std::int32_t nx, std::int32_t ny, std::int32_t step) {
    if (nx < 0 || nx >= width || ny < 0 || ny >= height) return;
    const std::int32_t through = at(nx, ny) + step;
    if (through < at(x, y)) at(x, y) = through;
  };
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      relax(x, y, x - 1, y, 3);
      relax(x, y, x, y - 1, 3);
      relax(x, y, x - 1, y - 1, 4);
      relax(x, y, x + 1, y - 1, 4);
    }
  for (std::int32_t y = height - 1; y >= 0; --y)
    for (std::int32_t x = width - 1; x >= 0; --x) {
      relax(x, y, x + 1, y, 3);
      relax(x, y, x, y + 1, 3);
      relax(x, y, x + 1, y + 1, 4);
      relax(x, y, x - 1, y + 1, 4);
    }
  return d;
}

// Overlap position of cell i of `cells` spread evenly over `size` pixels,
// the first and the last on the overlap's first and last pixel.
std::int32_t CellPosition(std::int32_t i, std::int32_t cells, std::int32_t size) {
  return cells > 1 ? static_cast<std::int32_t>(static_cast<std::int64_t>(i) * (size - 1) / (cells - 1)) : 0;
}

// Coverage codes of the cells of a grid of cw x ch cells spread over the
// overlap, with a frame of one cell: the canvas pixels just outside the
// overlap rectangle.
std::vector<std::uint8_t> FramedCodes(const ComposeStep& step, std::int32_t cw, std::int32_t ch) {
  const Canvas& canvas = step.canvas;
  const std::int32_t fw = cw + 2, fh = ch + 2;
  auto overlapPosition = [](std::int32_t cell, std::int32_t cells, std::int32_t size) {
    if (cell == 0) return -1;
    if (cell == cells + 1) return size;
    return CellPosition(cell - 1, cells, size);
  };
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(fw) * fh);
  for (std::int32_t fy = 0; fy < fh; ++fy) {
    const std::int64_t cy =
        static_cast<std::int64_t>(step.oy0) + overlapPosition(fy, ch, step.sh) - canvas.offy;
    for (std::int32_t fx = 0; fx < fw; ++fx) {
      const std::int64_t cx =
          static_cast<std::int64_t>(step.ox0) + overlapPosition(fx, cw, step.sw) - canvas.offx;
      codes[static_cast<std::size_t>(fy) * fw + fx] =
          InCanvas(canvas, cx, cy) ? MaskByte(canvas, cx, cy) : std::uint8_t{COVER_NONE};
    }
  }
  return codes;
}

// A quarter-size copy (qw x qh pixels of four bytes) at the cells of the
// grid: the nearest quarter-size pixel of each cell's position.
std::vector<std::uint8_t> CopyAtCells(const std::vector<std::uint8_t>& quarter, std::int32_t qw,
                                      std::int32_t qh, const ComposeStep& step, std::int32_t cw,
                                      std::int32_t ch) {
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(cw) * ch * 4);
  for (std::int32_t y = 0; y < ch; ++y) {
    const std::int32_t qy = std::min(CellPosition(y, ch, step.sh) / 4, qh - 1);
    for (std::int32_t x = 0; x < cw; ++x) {
      const std::int32_t qx = std::min(CellPosition(x, cw, step.sw) / 4, qw - 1);
      std::memcpy(&cells[(static_cast<std::size_t>(y) * cw + x) * 4],
                  &quarter[(static_cast<std::size_t>(qy) * qw + qx) * 4], 4);
    }
  }
  return cells;
}

// The inner cw x ch cells of a framed plane.
std::vector<std::uint8_t> Unframed(const std::vector<std::uint8_t>& framed, std::int32_t cw,
                                   std::int32_t ch) {
  std::vector<std::uint8_t> inner(static_cast<std::size_t>(cw) * ch);
  for (std::int32_t y = 0; y < ch; ++y)
    std::memcpy(&inner[static_cast<std::size_t>(y) * cw], &framed[static_cast<std::size_t>(y + 1) * (cw + 2) + 1],
                static_cast<std::size_t>(cw));
  return inner;
}

// The third band on a coarse grid, read at full overlap size bilinearly
// (10-bit fractions, as the resizes), without enlarging it: per cell the wide weight and the old copy's lowest
// frequencies minus the new one's, kept plus 256 so that every value is
// non-negative.
struct ToneBand {
  std::int32_t qw = 0, qh = 0;
  std::vector<std::uint16_t> cells;  // per cell: weight, then three differences + 256
  std::vector<std::int32_t> col0, col1, fracX, row0, row1, fracY;  // per overlap column, row

  // Row uy of the grid interpolated between its two grid rows, 1024 times
  // the value: per grid column its four values. The bilinear sum is the
  // same as the resizes' when it is taken across these rows afterwards
  // (integer arithmetic has no rounding in between).
  void Row(std::int32_t uy, std::vector<std::int32_t>* row) const {
    row->resize(static_cast<std::size_t>(qw) * 4);
    const std::int32_t fy = fracY[uy];
    const std::uint16_t* above = &cells[static_cast<std::size_t>(row0[uy]) * qw * 4];
    const std::uint16_t* below = &cells[static_cast<std::size_t>(row1[uy]) * qw * 4];
    for (std::size_t i = 0; i < row->size(); ++i) (*row)[i] = (1024 - fy) * above[i] + fy * below[i];
  }
  // The weight and the three differences at overlap column ux of a row.
  void At(const std::vector<std::int32_t>& row, std::int32_t ux, std::int32_t* w,
          std::int32_t delta[3]) const {
    const std::int64_t fx = fracX[ux];
    const std::int32_t* left = &row[static_cast<std::size_t>(col0[ux]) * 4];
    const std::int32_t* right = &row[static_cast<std::size_t>(col1[ux]) * 4];
    std::int32_t v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = static_cast<std::int32_t>(((1024 - fx) * left[k] + fx * right[k]) >> 20);
    *w = v[0];
    for (int k = 0; k < 3; ++k) delta[k] = v[k + 1] - 256;
  }
};

// Per overlap pixel 0 ... size - 1 the two cells of the grid around it
// and the 10-bit fraction between them, the grid's first and last cell on
// the first and last pixel.
void GridTable(std::int32_t cells, std::int32_t size, std::vector<std::int32_t>* first,
               std::vector<std::int32_t>* second, std::vector<std::int32_t>* fraction) {
  first->resize(static_cast<std::size_t>(size));
  second->resize(static_cast<std::size_t>(size));
  fraction->resize(static_cast<std::size_t>(size));
  for (std::int32_t j = 0; j < size; ++j) {
    const std::int64_t s = size > 1 ? static_cast<std::int64_t>(j) * 1024 * (cells - 1) / (size - 1) : 0;
    const std::int32_t s0 = static_cast<std::int32_t>(s >> 10);
    (*first)[j] = s0;
    (*second)[j] = s0 < cells - 1 ? s0 + 1 : s0;
    (*fraction)[j] = static_cast<std::int32_t>(s & 1023);
  }
}

// Overlap pixels per cell of the third band's grid, about: it is made from
// the quarter-size copies, every fourth of their pixels.
constexpr std::int32_t kToneCellPixels = 16;

// The third band from the quarter-size copies: on a grid of cells about
// kToneCellPixels apart, the copies' means over the overlap's cells in
// three box passes wide enough to reach across it, and the wide weight.
ToneBand MakeToneBand(const ComposeStep& step, const std::vector<std::uint8_t>& oldQuarter,
                      const std::vector<std::uint8_t>& newQuarter, std::int32_t qw, std::int32_t qh) {
  const std::int32_t tw = std::max(1, step.sw / kToneCellPixels);
  const std::int32_t th = std::max(1, step.sh / kToneCellPixels);
  std::vector<std::uint8_t> oldTone = CopyAtCells(oldQuarter, qw, qh, step, tw, th);
  std::vector<std::uint8_t> newTone = CopyAtCells(newQuarter, qw, qh, step, tw, th);
  const std::vector<std::uint8_t> framed = FramedCodes(step, tw, th);
  const std::vector<std::uint8_t> codes = Unframed(framed, tw, th);
  const std::int32_t radius = WideToneRadius(tw, th);
  MaskedBoxBlur(oldTone.data(), codes.data(), tw, th, radius, SIDE_OLD, SIDE_NEW, 3);
  MaskedBoxBlur(newTone.data(), codes.data(), tw, th, radius, SIDE_NEW, SIDE_OLD, 3);
  const std::vector<std::uint8_t> weights = Unframed(WideToneWeights(framed, tw + 2, th + 2), tw, th);
  ToneBand band;
  band.qw = tw;
  band.qh = th;
  band.cells.resize(static_cast<std::size_t>(tw) * th * 4);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    band.cells[i * 4] = weights[i];
    for (int k = 0; k < 3; ++k)
      band.cells[i * 4 + 1 + k] = static_cast<std::uint16_t>(256 + oldTone[i * 4 + k] - newTone[i * 4 + k]);
  }
  GridTable(tw, step.sw, &band.col0, &band.col1, &band.fracX);
  GridTable(th, step.sh, &band.row0, &band.row1, &band.fracY);
  return band;
}

// The overlap's planes, sw x sh in overlap coordinates: the old and new
// copies (later their low bands), the coarse weight A and the fine weight B.
struct OverlapBands {
  std::vector<std::uint8_t> oldLow;
  std::vector<std::uint8_t> newLow;
  std::vector<std::uint8_t> coarse;
  std::vector<std::uint8_t> fine;
  // The third band, with step.wideToneBand, on its coarse grid.
  ToneBand tone;
  bool threeBands = false;
};

// The copies of the old and the new picture over the overlap rectangle and
// its mask codes (both weights start as the codes).
//
// Positions that would fall outside the canvas or the warped picture (not
// produced by a composition step) read as white and uncovered.
//
// Where only one of the two pictures has content, its copy gives the other
// copy that content instead of white: the new copy takes the canvas where
// the warped pixel lies outside the new picture, the old copy takes the new
// picture where it alone covers the canvas. The masked blur leaves such
// positions out, but the shrinking does not: white would be mixed into the
// low band and spread by the enlargement up to three pixels into the other
// picture, where the blend shows it as a light line along that picture's
// edge.
#if defined(__SSE2__)
// Four positions of CopyOverlap that lie on the canvas and on the warped
// picture: the codes, the old copy (the new picture where it alone
// covers) and the new copy (the canvas where the warped pixel lies outside
// the new picture, its fourth byte 0xFF).
inline void CopyFourOverlap(const std::uint8_t* o, const std::uint8_t* codes, const std::uint8_t* n,
                            std::uint8_t* oldCopy, std::uint8_t* newCopy, std::uint8_t* codeCopy) {
  std::int32_t four;
  std::memcpy(&four, codes, 4);
  std::memcpy(codeCopy, codes, 4);
  const __m128i O = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o));
  const __m128i N = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n));
  const __m128i newOnly = _mm_cmpeq_epi8(_mm_cvtsi32_si128(four), _mm_set1_epi8(static_cast<char>(COVER_NEW_ONLY)));
  const __m128i words = _mm_unpacklo_epi8(newOnly, newOnly);
  const __m128i takeNew = _mm_unpacklo_epi16(words, words);
  // A pixel's lane is all ones where its fourth byte is not 0xFF.
  const __m128i fourth = _mm_and_si128(N, _mm_set1_epi32(static_cast<std::int32_t>(0xFF000000u)));
  const __m128i inside =
      _mm_xor_si128(_mm_cmpeq_epi32(fourth, _mm_set1_epi32(static_cast<std::int32_t>(0xFF000000u))),
                    _mm_set1_epi32(-1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(oldCopy),
                   _mm_or_si128(_mm_and_si128(takeNew, N), _mm_andnot_si128(takeNew, O)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(newCopy),
                   _mm_or_si128(_mm_and_si128(inside, N), _mm_andnot_si128(inside, O)));
}
#endif

void CopyOverlap(const ComposeStep& step, OverlapBands* bands) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::int32_t ox0 = step.ox0, oy0 = step.oy0, sw = step.sw, sh = step.sh;
  const std::int32_t offx = canvas.offx, offy = canvas.offy;
  const std::int32_t xmin = step.xmin, ymin = step.ymin;
  const std::int32_t cw = canvas.width, ch = canvas.height;
  const std::int32_t ww = warped->width, wh = warped->height;
  std::vector<std::uint8_t>& oldLow = bands->oldLow;
  std::vector<std::uint8_t>& newLow = bands->newLow;
  std::vector<std::uint8_t>& coarse = bands->coarse;
  bool ok = false;
  const std::uint64_t count = CheckedCount(sw, sh, 1, &ok);
  bool ok4 = false;
  const std::uint64_t bytes = CheckedCount(sw, sh, 4, &ok4);
  if (!ok || !ok4) throw std::bad_alloc();
  oldLow.resize(static_cast<std::size_t>(bytes));
  newLow.resize(static_cast<std::size_t>(bytes));
  coarse.resize(static_cast<std::size_t>(count));

  static const std::uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Rows side by side; each fills its own row of the copies.
  ParallelFor(sh, BlockRows(sw), [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t uy = static_cast<std::int32_t>(firstRow); uy < endRow; ++uy) {
      const std::int32_t cy = oy0 + uy - offy;
      const std::int32_t wy = oy0 + uy - ymin;
      const bool rowOnCanvas = cy >= 0 && cy < ch;
      const std::uint8_t* pixelRow = rowOnCanvas ? CanvasRow(canvas, cy) : nullptr;
      const std::uint8_t* maskRow = rowOnCanvas ? MaskRow(canvas, cy) : nullptr;
      std::int32_t ux = 0;
#if defined(__SSE2__)
      // Where both the canvas and the warped picture hold the row's
      // positions: four at a time, the same choices per pixel.
      const bool rowOnBoth = rowOnCanvas && wy >= 0 && wy < wh;
      // Overlap columns with 0 <= cx < cw and 0 <= wx < ww.
      const std::int64_t bothFirst = std::max<std::int64_t>(
          {0, static_cast<std::int64_t>(offx) - ox0, static_cast<std::int64_t>(xmin) - ox0});
      const std::int64_t bothEnd = std::min<std::int64_t>(
          {sw, static_cast<std::int64_t>(offx) + cw - ox0, static_cast<std::int64_t>(xmin) + ww - ox0});
      for (; ux < sw; ++ux) {
        if (rowOnBoth && ux >= bothFirst && ux + 4 <= bothEnd) {
          const std::size_t at = static_cast<std::size_t>(uy) * sw + ux;
          CopyFourOverlap(pixelRow + static_cast<std::size_t>(ox0 + ux - offx) * 4, maskRow + (ox0 + ux - offx),
                          RasterPixel(warped, wy, ox0 + ux - xmin), &oldLow[at * 4], &newLow[at * 4], &coarse[at]);
          ux += 3;
          continue;
        }
#else
      for (; ux < sw; ++ux) {
#endif
        const std::size_t at = static_cast<std::size_t>(uy) * sw + ux;
        const std::int32_t cx = ox0 + ux - offx;
        const std::int32_t wx = ox0 + ux - xmin;
        const bool onCanvas = rowOnCanvas && cx >= 0 && cx < cw;
        const std::uint8_t* o = onCanvas ? pixelRow + static_cast<std::size_t>(cx) * 4 : kWhite;
        const std::uint8_t code = onCanvas ? maskRow[cx] : std::uint8_t{COVER_NONE};
        const std::uint8_t* n =
            wx >= 0 && wx < ww && wy >= 0 && wy < wh ? RasterPixel(warped, wy, wx) : kWhite;
        coarse[at] = code;
        std::memcpy(&oldLow[at * 4], code == COVER_NEW_ONLY ? n : o, 4);
        std::memcpy(&newLow[at * 4], InsideNewPicture(n) ? n : o, 4);
      }
    }
  });
  bands->fine = bands->coarse;
}

// The low bands and the coarse weight at quarter size, enlarged back, and
// the fine weight at full size; with step.wideToneBand also the third band,
// from the same quarter-size copies.
void MakeBands(const ComposeStep& step, OverlapBands* bands) {
  const std::int32_t sw = step.sw, sh = step.sh;
  const std::int32_t r = BlendRadius(sw, sh) / 3;
  const std::int32_t qw = sw / 4;
  const std::int32_t qh = sh / 4;
  if (qw > 0 && qh > 0) {
    ResizeBytesBilinear(bands->coarse, sw, sh, qw, qh);
    ResizeRasterBilinear(bands->oldLow, sw, sh, qw, qh);
    ResizeRasterBilinear(bands->newLow, sw, sh, qw, qh);
    bands->threeBands = step.wideToneBand;
    if (bands->threeBands) bands->tone = MakeToneBand(step, bands->oldLow, bands->newLow, qw, qh);
    MaskedGaussianBlur(bands->oldLow.data(), bands->coarse.data(), qw, qh, r, SIDE_OLD, SIDE_NEW);
    ResizeRasterBilinear(bands->oldLow, qw, qh, sw, sh);
    MaskedGaussianBlur(bands->newLow.data(), bands->coarse.data(), qw, qh, r, SIDE_NEW, SIDE_OLD);
    ResizeRasterBilinear(bands->newLow, qw, qh, sw, sh);
    GaussianBlurBytes(bands->coarse.data(), qw, qh, 2 * r);
    ResizeBytesBilinear(bands->coarse, qw, qh, sw, sh);
    GaussianBlurBytes(bands->fine.data(), sw, sh, kFineRadius);
  } else {
    // An overlap under 4 pixels wide or high has no quarter-size plane.
    // The low bands are then the unblurred copies (so the detail bands
    // are zero) and the coarse weight is the fine weight: a single band
    // blended across the fine weight's width.
    GaussianBlurBytes(bands->fine.data(), sw, sh, kFineRadius);
    bands->coarse = bands->fine;
  }
}

// One position of the two-band write: blended on the side codes (at is
// the overlap position, inOverlapRect whether the position lies in the
// overlap rectangle), copied where the new picture alone covers, else left alone.
inline void WriteTwoBandPixel(const OverlapBands& bands, bool inOverlapRect, std::size_t at, std::uint8_t c,
                              const std::uint8_t* n, std::uint8_t* o) {
  if (c == SIDE_NEW || c == SIDE_OLD) {
    // The warp pass gives side codes only inside the overlap rectangle.
    IS_EXPECT(inOverlapRect);
    if (!inOverlapRect) return;
    const std::int32_t d = bands.fine[at];
    const std::int32_t e = bands.coarse[at];
    const std::uint8_t* ol = &bands.oldLow[at * 4];
    const std::uint8_t* nl = &bands.newLow[at * 4];
    for (int k = 0; k < 3; ++k) o[k] = BlendValue(d, e, o[k], ol[k], n[k], nl[k]);
  } else if (c == COVER_NEW_ONLY) {
    o[0] = n[0];
    o[1] = n[1];
    o[2] = n[2];
  }
}

#if defined(__SSE2__)
// Per pixel of four, the 32-bit lane (w - 2) | (254 - w) << 16 of its
// weight byte w: the two weights of a _mm_madd_epi16 pair.
inline __m128i WeightPairs(const std::uint8_t* weights) {
  std::int32_t four;
  std::memcpy(&four, weights, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
  const __m128i low = _mm_sub_epi32(w, _mm_set1_epi32(2));
  const __m128i high = _mm_sub_epi32(_mm_set1_epi32(254), w);
  return _mm_or_si128(_mm_and_si128(low, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(high, 16));
}

// BlendValue for the four bytes of one pixel: its (O - Ol, N - Nl) and
// (Ol, Nl) pairs of 16-bit values times its d and e pairs, each sum exact
// in 32 bits (at most 507 * 255 a pair), then the quotient by 252 in single
// precision: |sum| + 252 < 2^24, so the float quotient truncates toward
// zero to the integer one (see the plane blur in filters.cpp).
inline __m128i BlendQuotients(__m128i details, __m128i lows, __m128i dPair, __m128i ePair) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(details, dPair), _mm_madd_epi16(lows, ePair));
  return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(252.0f)));
}

// Pixels 0, 1 (half 0) or 2, 3 (half 1) of four, as 16-bit values.
inline __m128i Half(__m128i v, int half) {
  return half == 0 ? _mm_unpacklo_epi8(v, _mm_setzero_si128()) : _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

// Four positions outside the overlap rectangle at once: the new picture's
// bytes 0-2 where it alone covers (code 1), the canvas elsewhere. False,
// and nothing written, when one of them has a side code (which the scalar
// path refuses there).
inline bool CopyFourNewOnly(const std::uint8_t* codes, const std::uint8_t* n, std::uint8_t* o) {
  std::int32_t four;
  std::memcpy(&four, codes, 4);
  const __m128i c = _mm_cvtsi32_si128(four);
  const __m128i side = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(SIDE_NEW))),
                                    _mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(SIDE_OLD))));
  if ((_mm_movemask_epi8(side) & 0xF) != 0) return false;
  const __m128i newOnly = _mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(COVER_NEW_ONLY)));
  if ((_mm_movemask_epi8(newOnly) & 0xF) == 0) return true;
  const __m128i words = _mm_unpacklo_epi8(newOnly, newOnly);
  const __m128i take = _mm_and_si128(_mm_unpacklo_epi16(words, words), _mm_set1_epi32(0x00FFFFFF));
  const __m128i O = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o));
  const __m128i N = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(_mm_and_si128(take, N), _mm_andnot_si128(take, O)));
  return true;
}

// Four positions of the overlap part of a row at once: every byte as
// WriteTwoBandPixel gives it (the blend is formed for all four and kept
// where the code is a side code; the fourth bytes stay the canvas's).
inline void WriteFourTwoBand(const OverlapBands& bands, std::size_t at, const std::uint8_t* codes,
                             const std::uint8_t* n, std::uint8_t* o) {
  std::int32_t four;
  std::memcpy(&four, codes, 4);
  const __m128i c = _mm_cvtsi32_si128(four);
  const __m128i side = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(SIDE_NEW))),
                                    _mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(SIDE_OLD))));
  const __m128i newOnly = _mm_cmpeq_epi8(c, _mm_set1_epi8(static_cast<char>(COVER_NEW_ONLY)));
  if (_mm_movemask_epi8(_mm_or_si128(side, newOnly)) == 0) return;
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i O = load(o), N = load(n), OL = load(&bands.oldLow[at * 4]), NL = load(&bands.newLow[at * 4]);
  const __m128i dPairs = WeightPairs(&bands.fine[at]), ePairs = WeightPairs(&bands.coarse[at]);
  // Each pixel's pair in all four lanes.
  const __m128i dOf[4] = {_mm_shuffle_epi32(dPairs, 0x00), _mm_shuffle_epi32(dPairs, 0x55),
                          _mm_shuffle_epi32(dPairs, 0xAA), _mm_shuffle_epi32(dPairs, 0xFF)};
  const __m128i eOf[4] = {_mm_shuffle_epi32(ePairs, 0x00), _mm_shuffle_epi32(ePairs, 0x55),
                          _mm_shuffle_epi32(ePairs, 0xAA), _mm_shuffle_epi32(ePairs, 0xFF)};
  __m128i q[4];
  for (int half = 0; half < 2; ++half) {
    const __m128i o16 = Half(O, half), ol16 = Half(OL, half), n16 = Half(N, half), nl16 = Half(NL, half);
    const __m128i detailO = _mm_sub_epi16(o16, ol16), detailN = _mm_sub_epi16(n16, nl16);
    for (int k = 0; k < 2; ++k) {
      const int p = 2 * half + k;
      const __m128i details = k == 0 ? _mm_unpacklo_epi16(detailO, detailN) : _mm_unpackhi_epi16(detailO, detailN);
      const __m128i lows = k == 0 ? _mm_unpacklo_epi16(ol16, nl16) : _mm_unpackhi_epi16(ol16, nl16);
      q[p] = BlendQuotients(details, lows, dOf[p], eOf[p]);
    }
  }
  // Clamped to 0 ... 255 by the saturating packs.
  const __m128i blended = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
  auto spread = [](__m128i m) {  // one byte per pixel to all four of its bytes
    const __m128i words = _mm_unpacklo_epi8(m, m);
    return _mm_unpacklo_epi16(words, words);
  };
  const __m128i sideBytes = spread(side), newBytes = spread(newOnly);
  __m128i chosen = _mm_or_si128(_mm_and_si128(newBytes, N), _mm_andnot_si128(newBytes, O));
  chosen = _mm_or_si128(_mm_and_si128(sideBytes, blended), _mm_andnot_si128(sideBytes, chosen));
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  const __m128i out = _mm_or_si128(_mm_and_si128(colour, chosen), _mm_andnot_si128(colour, O));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
}
#endif

// Row y of the two-band write (inside the canvas and the warped picture):
// the columns of the box that lie on both, those inside the overlap
// rectangle four at a time where SSE2 is there.
void WriteTwoBandRow(const ComposeStep& step, const OverlapBands& bands, bool haveOverlap, std::int32_t y) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::int64_t cy = static_cast<std::int64_t>(y) - canvas.offy;
  const std::int32_t wy = y - step.ymin;
  // Columns x of the box with 0 <= x - offx < canvas width and x - xmin < warped width.
  const std::int64_t first = std::max<std::int64_t>(step.xmin, canvas.offx);
  const std::int64_t last = std::min<std::int64_t>(
      {static_cast<std::int64_t>(step.xmax), static_cast<std::int64_t>(canvas.offx) + canvas.width - 1,
       static_cast<std::int64_t>(step.xmin) + warped->width - 1});
  const std::int64_t uy = static_cast<std::int64_t>(y) - step.oy0;
  const bool rowInRect = haveOverlap && uy >= 0 && uy < step.sh;
  // Columns of the overlap rectangle on this row (empty when none).
  const std::int64_t rectFirst = rowInRect ? std::max<std::int64_t>(first, step.ox0) : last + 1;
  const std::int64_t rectLast = rowInRect ? std::min<std::int64_t>(last, static_cast<std::int64_t>(step.ox0) + step.sw - 1) : last;
  const std::uint8_t* maskRow = MaskRow(canvas, cy);
  std::uint8_t* pixelRow = CanvasRow(canvas, cy);
  auto at = [&](std::int64_t x) {
    return static_cast<std::size_t>(uy * step.sw + (x - step.ox0));
  };
  auto one = [&](std::int64_t x, bool inRect) {
    WriteTwoBandPixel(bands, inRect, inRect ? at(x) : 0, maskRow[x - canvas.offx],
                      RasterPixel(warped, wy, static_cast<std::int32_t>(x - step.xmin)),
                      pixelRow + (x - canvas.offx) * 4);
  };
  // Columns [from, to] outside the overlap rectangle: copies only.
  auto outside = [&](std::int64_t from, std::int64_t to) {
    std::int64_t x = from;
#if defined(__SSE2__)
    for (; x + 3 <= to; x += 4) {
      if (!CopyFourNewOnly(maskRow + (x - canvas.offx),
                           RasterPixel(warped, wy, static_cast<std::int32_t>(x - step.xmin)),
                           pixelRow + (x - canvas.offx) * 4)) {
        for (int k = 0; k < 4; ++k) one(x + k, false);
      }
    }
#endif
    for (; x <= to; ++x) one(x, false);
  };
  std::int64_t x = std::min(rectFirst, last + 1);
  outside(first, x - 1);
#if defined(__SSE2__)
  for (; x + 3 <= rectLast; x += 4)
    WriteFourTwoBand(bands, at(x), maskRow + (x - canvas.offx),
                     RasterPixel(warped, wy, static_cast<std::int32_t>(x - step.xmin)),
                     pixelRow + (x - canvas.offx) * 4);
#endif
  for (; x <= rectLast; ++x) one(x, true);
  outside(x, last);
}

// The new picture over its bounding box, rows outer (each row on its own,
// so rows go side by side): blended on the side codes, copied where it
// alone covers. Positions outside the canvas or the warped picture (not
// produced by a composition step) are skipped.
void WriteNewPicture(const ComposeStep& step, const OverlapBands& bands, bool haveOverlap) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::int32_t ox0 = step.ox0, oy0 = step.oy0, sw = step.sw, sh = step.sh;
  const std::int32_t offx = canvas.offx, offy = canvas.offy;
  const std::int32_t xmin = step.xmin, xmax = step.xmax, ymin = step.ymin, ymax = step.ymax;
  const std::int32_t cw = canvas.width, ch = canvas.height;
  const std::int32_t ww = warped->width, wh = warped->height;
  const std::vector<std::uint8_t>& oldLow = bands.oldLow;
  const std::vector<std::uint8_t>& newLow = bands.newLow;
  const std::vector<std::uint8_t>& coarse = bands.coarse;
  const std::vector<std::uint8_t>& fine = bands.fine;
  const std::int64_t rows = static_cast<std::int64_t>(ymax) - ymin + 1;
  const std::int64_t minRows = BlockRows(static_cast<std::int64_t>(xmax) - xmin + 1);
  // The blend of two or of three bands is chosen once, outside the loops.
  auto writeRows = [&](auto threeBandsTag, std::int64_t firstRow, std::int64_t endRow) {
    constexpr bool kThreeBands = decltype(threeBandsTag)::value;
    std::vector<std::int32_t> toneRow;
    for (std::int32_t y = ymin + static_cast<std::int32_t>(firstRow); y < ymin + endRow; ++y) {
      const std::int32_t cy = y - offy;
      const std::int32_t wy = y - ymin;
      if (cy < 0 || cy >= ch || wy >= wh) continue;
      if constexpr (kThreeBands) {
        if (y >= oy0 && y - oy0 < sh) bands.tone.Row(y - oy0, &toneRow);
      }
      if constexpr (!kThreeBands) {
        WriteTwoBandRow(step, bands, haveOverlap, y);
        continue;
      }
      const std::uint8_t* maskRow = MaskRow(canvas, cy);
      std::uint8_t* pixelRow = CanvasRow(canvas, cy);
      for (std::int32_t x = xmin; x <= xmax; ++x) {
        const std::int32_t cx = x - offx;
        const std::int32_t wx = x - xmin;
        if (cx < 0 || cx >= cw || wx >= ww) continue;
        const std::uint8_t c = maskRow[cx];
        const std::uint8_t* n = RasterPixel(warped, wy, wx);
        std::uint8_t* o = pixelRow + static_cast<std::size_t>(cx) * 4;
        if (c == SIDE_NEW || c == SIDE_OLD) {
          const std::int32_t ux = x - ox0;
          const std::int32_t uy = y - oy0;
          // The warp pass gives side codes only inside the overlap rectangle.
          const bool inOverlapRect = haveOverlap && ux >= 0 && ux < sw && uy >= 0 && uy < sh;
          IS_EXPECT(inOverlapRect);
          if (!inOverlapRect) continue;
          const std::size_t at = static_cast<std::size_t>(uy) * sw + ux;
          const std::int32_t d = fine[at];
          const std::int32_t e = coarse[at];
          const std::uint8_t* ol = &oldLow[at * 4];
          const std::uint8_t* nl = &newLow[at * 4];
          if constexpr (kThreeBands) {
            std::int32_t w, delta[3];
            bands.tone.At(toneRow, ux, &w, delta);
            for (int k = 0; k < 3; ++k)
              o[k] = BlendValueWide(d, e, w, o[k], ol[k], n[k], nl[k], delta[k]);
          } else {
            for (int k = 0; k < 3; ++k) o[k] = BlendValue(d, e, o[k], ol[k], n[k], nl[k]);
          }
        } else if (c == COVER_NEW_ONLY) {
          o[0] = n[0];
          o[1] = n[1];
          o[2] = n[2];
        }
      }
    }
  };
  ParallelFor(rows, minRows, [&](std::int64_t firstRow, std::int64_t endRow) {
    if (bands.threeBands) {
      writeRows(std::true_type(), firstRow, endRow);
    } else {
      writeRows(std::false_type(), firstRow, endRow);
    }
  });
}

}  // namespace

std::vector<std::uint8_t> WideToneWeights(const std::vector<std::uint8_t>& codes, std::int32_t width,
                                          std::int32_t height) {
  const std::vector<std::int32_t> toNew = DistancesTo(codes, width, height, COVER_NEW_ONLY);
  const std::vector<std::int32_t> toOld = DistancesTo(codes, width, height, COVER_MOSAIC);
  std::vector<std::uint8_t> weights(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Counted from the overlap's edge: a cell next to one of the kind has
    // distance 0.
    const bool newNear = toNew[i] < kFar, oldNear = toOld[i] < kFar;
    const std::int64_t a = std::max(toNew[i] - 3, 0), b = std::max(toOld[i] - 3, 0);
    std::int64_t w = 254;
    if (newNear && oldNear) {
      w = 2 + 252 * a / (a + b > 0 ? a + b : 1);
    } else if (newNear) {
      w = 2;  // the mosaic lies inside the new picture: the new one's tone
    }
    weights[i] = static_cast<std::uint8_t>(w);
  }
  return weights;
}

void BlendOverlap(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  if (canvas.pixelRows == nullptr || canvas.maskRows == nullptr || step.warpedImage == nullptr) return;
  const bool haveOverlap = step.sw > 0 && step.sh > 0;
  OverlapBands bands;
  if (haveOverlap) {
    CopyOverlap(step, &bands);
    MakeBands(step, &bands);
  }
  WriteNewPicture(step, bands, haveOverlap);
}
