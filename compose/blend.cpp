#include "compose/blend.h"

#include <cstring>
#include <new>
#include <vector>

#include "compose/coverage_codes.h"
#include "compose/filters.h"
#include "image/raster.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/worker_pool.h"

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

namespace {

// The overlap's planes, sw x sh in overlap coordinates: the old and new
// copies (later their low bands), the coarse weight A and the fine weight B.
struct OverlapBands {
  std::vector<std::uint8_t> oldLow;
  std::vector<std::uint8_t> newLow;
  std::vector<std::uint8_t> coarse;
  std::vector<std::uint8_t> fine;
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
void CopyOverlap(const ComposeStep& step, OverlapBands* bands) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::uint8_t* mask = canvas.mask;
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
      for (std::int32_t ux = 0; ux < sw; ++ux) {
        const std::size_t at = static_cast<std::size_t>(uy) * sw + ux;
        const std::int32_t cx = ox0 + ux - offx;
        const std::int32_t wx = ox0 + ux - xmin;
        const bool onCanvas = cx >= 0 && cx < cw && cy >= 0 && cy < ch;
        const std::uint8_t* o = onCanvas ? CanvasPixel(canvas, cx, cy) : kWhite;
        const std::uint8_t code =
            onCanvas ? mask[static_cast<std::size_t>(cy) * cw + cx] : std::uint8_t{COVER_NONE};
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
// the fine weight at full size.
void MakeBands(std::int32_t sw, std::int32_t sh, OverlapBands* bands) {
  const std::int32_t r = BlendRadius(sw, sh) / 3;
  const std::int32_t qw = sw / 4;
  const std::int32_t qh = sh / 4;
  if (qw > 0 && qh > 0) {
    ResizeBytesBilinear(bands->coarse, sw, sh, qw, qh);
    ResizeRasterBilinear(bands->oldLow, sw, sh, qw, qh);
    MaskedGaussianBlur(bands->oldLow.data(), bands->coarse.data(), qw, qh, r, SIDE_OLD, SIDE_NEW);
    ResizeRasterBilinear(bands->oldLow, qw, qh, sw, sh);
    ResizeRasterBilinear(bands->newLow, sw, sh, qw, qh);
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

// The new picture over its bounding box, rows outer (each row on its own,
// so rows go side by side): blended on the side codes, copied where it
// alone covers. Positions outside the canvas or the warped picture (not
// produced by a composition step) are skipped.
void WriteNewPicture(const ComposeStep& step, const OverlapBands& bands, bool haveOverlap) {
  const Canvas& canvas = step.canvas;
  const Raster* warped = step.warpedImage.get();
  const std::uint8_t* mask = canvas.mask;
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
  ParallelFor(rows, minRows, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = ymin + static_cast<std::int32_t>(firstRow); y < ymin + endRow; ++y) {
      const std::int32_t cy = y - offy;
      const std::int32_t wy = y - ymin;
      if (cy < 0 || cy >= ch || wy >= wh) continue;
      for (std::int32_t x = xmin; x <= xmax; ++x) {
        const std::int32_t cx = x - offx;
        const std::int32_t wx = x - xmin;
        if (cx < 0 || cx >= cw || wx >= ww) continue;
        const std::uint8_t c = mask[static_cast<std::size_t>(cy) * cw + cx];
        const std::uint8_t* n = RasterPixel(warped, wy, wx);
        std::uint8_t* o = CanvasPixel(canvas, cx, cy);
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
          for (int k = 0; k < 3; ++k) o[k] = BlendValue(d, e, o[k], ol[k], n[k], nl[k]);
        } else if (c == COVER_NEW_ONLY) {
          o[0] = n[0];
          o[1] = n[1];
          o[2] = n[2];
        }
      }
    }
  });
}

}  // namespace

void BlendOverlap(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  if (canvas.pixels == nullptr || canvas.mask == nullptr || step.warpedImage == nullptr) return;
  const bool haveOverlap = step.sw > 0 && step.sh > 0;
  OverlapBands bands;
  if (haveOverlap) {
    CopyOverlap(step, &bands);
    MakeBands(step.sw, step.sh, &bands);
  }
  WriteNewPicture(step, bands, haveOverlap);
}
