#include "pipeline/auto_crop.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "compose/coverage_codes.h"
#include "geometry/affine_transform.h"
#include "platform/worker_pool.h"

namespace {

// FastFloor for a border value, safe for every float: values beyond the
// 32-bit range (an infinite or huge step) saturate instead of overflowing,
// NaN gives the low end. AutoCrop's box check turns all of these into "no
// rectangle".
std::int32_t BorderToInt(float v) {
  if (!(v > -1073741824.0f)) return -1073741824;
  if (v >= 1073741824.0f) return 1073741824;
  return FastFloor(v);
}

}  // namespace

bool RowCovered(const Canvas& canvas, std::int32_t y, std::int32_t from, std::int32_t to) {
  if (from >= to) return true;
  const std::uint8_t* row = MaskRow(canvas, y);
  for (std::int32_t x = from; x < to; ++x) {
    if (row[x] == COVER_NONE) return false;
  }
  return true;
}

bool ColumnCovered(const Canvas& canvas, std::int32_t x, std::int32_t from, std::int32_t to) {
  for (std::int32_t y = from; y < to; ++y) {
    if (MaskByte(canvas, x, y) == COVER_NONE) return false;
  }
  return true;
}

namespace {

// A rectangle of canvas pixels, bounds included.
struct CropBox {
  std::int32_t minX, maxX, minY, maxY;
};

// The box of the covered pixels, in bands of rows side by side; the
// smallest and largest of the bands' extremes are those of the whole mask.
// For a mask without covered pixels the minima exceed the maxima.
CropBox CoveredBox(const Canvas& canvas) {
  const std::int32_t w = canvas.width, h = canvas.height;
  CropBox box{w - 1, 0, h - 1, 0};
  std::mutex boxLock;
  ParallelFor(h, BlockRows(w), [&](std::int64_t first, std::int64_t end) {
    CropBox band{w - 1, 0, h - 1, 0};
    for (std::int32_t y = static_cast<std::int32_t>(first); y < end; ++y) {
      const std::uint8_t* row = MaskRow(canvas, y);
      for (std::int32_t x = 0; x < w; ++x) {
        if (row[x] == COVER_NONE) continue;
        if (x < band.minX) band.minX = x;
        if (x > band.maxX) band.maxX = x;
        if (y < band.minY) band.minY = y;
        if (y > band.maxY) band.maxY = y;
      }
    }
    std::lock_guard<std::mutex> lock(boxLock);
    box.minX = std::min(box.minX, band.minX);
    box.maxX = std::max(box.maxX, band.maxX);
    box.minY = std::min(box.minY, band.minY);
    box.maxY = std::max(box.maxY, band.maxY);
  });
  return box;
}

// How far the top and bottom borders move per pass: the height-to-width
// ratio of the box, a single-precision quotient of the two differences. A
// box one column wide has no ratio: its step is then more than its height,
// so a failing top or bottom line empties the box as an infinite ratio
// would, without infinities (0 for a single pixel, whose tests all pass at
// once).
float BorderStep(const CropBox& box) {
  const std::int32_t dx = box.maxX - box.minX;
  const std::int32_t dy = box.maxY - box.minY;
  if (dx != 0) return static_cast<float>(dy) / static_cast<float>(dx);
  return dy > 0 ? static_cast<float>(dy) + 1.0f : 0.0f;
}

// Shrinking passes from the covered box: every border line that is not all
// covered moves inward (left and right by 1, top and bottom by the step),
// until all four are covered (*found, the rectangle in *crop) or no
// rectangle remains. Each pass either ends the search or moves at least one
// border inward (left and top only grow, right and bottom only shrink), so
// the borders meet after finitely many passes. While L <= R and T <= B the
// borders lie inside the covered box, so every test reads inside the mask.
bool ShrinkToCoveredBorders(const Canvas& canvas, const CropBox& box, CropBox* crop) {
  const float step = BorderStep(box);
  float left = static_cast<float>(box.minX);
  float right = static_cast<float>(box.maxX);
  float top = static_cast<float>(box.minY);
  float bottom = static_cast<float>(box.maxY);
  for (;;) {
    const std::int32_t l = BorderToInt(left);
    const std::int32_t r = BorderToInt(right);
    const std::int32_t t = BorderToInt(top);
    const std::int32_t b = BorderToInt(bottom);
    if (l > r || t > b || l < box.minX || r > box.maxX || t < box.minY || b > box.maxY) {
      // The borders crossed (or the box is empty): no rectangle remains.
      return false;
    }
    const bool leftOk = ColumnCovered(canvas, l, t, b);
    const bool rightOk = ColumnCovered(canvas, r, t, b);
    const bool topOk = RowCovered(canvas, t, l, r);
    const bool bottomOk = RowCovered(canvas, b, l, r);
    if (leftOk && rightOk && topOk && bottomOk) {
      *crop = CropBox{l, r, t, b};
      return true;
    }
    // Each sum in double precision, stored as float.
    const float newLeft = leftOk ? left : static_cast<float>(static_cast<double>(left) + 1.0);
    const float newRight = rightOk ? right : static_cast<float>(static_cast<double>(right) - 1.0);
    const float newTop = topOk ? top : static_cast<float>(static_cast<double>(top) + step);
    const float newBottom =
        bottomOk ? bottom : static_cast<float>(static_cast<double>(bottom) - step);
    if (newLeft == left && newRight == right && newTop == top && newBottom == bottom) {
      // A failing line that cannot move (a step of 0 on a single covered
      // row, or one too small to change the border): no rectangle with four
      // covered borders is reachable.
      return false;
    }
    left = newLeft;
    right = newRight;
    top = newTop;
    bottom = newBottom;
  }
}

}  // namespace

CropRect AutoCropRect(const Canvas& canvas) {
  const std::int32_t w = canvas.width;
  const std::int32_t h = canvas.height;
  // The crop spans [x0, x1) x [y0, y1): the found borders' lines without
  // the right and bottom ones, or the whole canvas.
  CropBox crop{};
  const bool found = ShrinkToCoveredBorders(canvas, CoveredBox(canvas), &crop);
  const std::int32_t x0 = crop.minX, x1 = crop.maxX, y0 = crop.minY, y1 = crop.maxY;
  if (!found || y1 - y0 < 1 || x1 - x0 < 1) return CropRect{0, 0, w, h};
  return CropRect{x0, y0, x1 - x0, y1 - y0};
}

RasterRows CropRows(const Canvas& canvas, const CropRect& rect, std::vector<const std::uint8_t*>* rows) {
  rows->assign(static_cast<std::size_t>(rect.height > 0 ? rect.height : 0), nullptr);
  for (std::int32_t k = 0; k < rect.height; ++k)
    (*rows)[static_cast<std::size_t>(k)] = CanvasPixel(canvas, rect.x0, rect.y0 + k);
  return RasterRows{rows->data(), rect.width, rect.height};
}
