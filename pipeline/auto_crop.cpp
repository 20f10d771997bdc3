#include "pipeline/auto_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "geometry/affine_transform.h"
#include "image/raster.h"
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

bool RowCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t y, std::int32_t from,
                std::int32_t to) {
  const std::uint8_t* row = mask + static_cast<std::int64_t>(y) * width;
  for (std::int32_t x = from; x < to; ++x) {
    if (row[x] == 0) return false;
  }
  return true;
}

bool ColumnCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t x,
                   std::int32_t from, std::int32_t to) {
  for (std::int32_t y = from; y < to; ++y) {
    if (mask[static_cast<std::int64_t>(y) * width + x] == 0) return false;
  }
  return true;
}

Raster* AutoCrop(const Raster* canvas, const std::uint8_t* mask) {
  const std::int32_t w = canvas->width;
  const std::int32_t h = canvas->height;

  // Covered box, in bands of rows side by side; the smallest and largest
  // of the bands' extremes are those of the whole mask.
  std::int32_t minX = w - 1, maxX = 0, minY = h - 1, maxY = 0;
  std::mutex boxLock;
  ParallelFor(h, BlockRows(w), [&](std::int64_t first, std::int64_t end) {
    std::int32_t bandMinX = w - 1, bandMaxX = 0, bandMinY = h - 1, bandMaxY = 0;
    for (std::int32_t y = static_cast<std::int32_t>(first); y < end; ++y) {
      const std::uint8_t* row = mask + static_cast<std::int64_t>(y) * w;
      for (std::int32_t x = 0; x < w; ++x) {
        if (row[x] == 0) continue;
        if (x < bandMinX) bandMinX = x;
        if (x > bandMaxX) bandMaxX = x;
        if (y < bandMinY) bandMinY = y;
        if (y > bandMaxY) bandMaxY = y;
      }
    }
    std::lock_guard<std::mutex> lock(boxLock);
    minX = std::min(minX, bandMinX);
    maxX = std::max(maxX, bandMaxX);
    minY = std::min(minY, bandMinY);
    maxY = std::max(maxY, bandMaxY);
  });

  float left = static_cast<float>(minX);
  float right = static_cast<float>(maxX);
  float top = static_cast<float>(minY);
  float bottom = static_cast<float>(maxY);
  // Height-to-width ratio of the box, a single-precision quotient of the two
  // differences. A box one column wide has no ratio: its step is then more
  // than its height, so a failing top or bottom line empties the box as an
  // infinite ratio would, without infinities (0 for a single pixel, whose
  // tests all pass at once).
  const std::int32_t dx = maxX - minX;
  const std::int32_t dy = maxY - minY;
  float step;
  if (dx != 0) {
    step = static_cast<float>(dy) / static_cast<float>(dx);
  } else {
    step = dy > 0 ? static_cast<float>(dy) + 1.0f : 0.0f;
  }

  // Shrinking passes. Each pass either ends the search or moves at least one
  // border inward (left and top only grow, right and bottom only shrink), so
  // the borders meet after finitely many passes. While L <= R and T <= B the
  // borders lie inside the covered box, so every test reads inside the mask.
  std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool found = false;
  for (;;) {
    const std::int32_t l = BorderToInt(left);
    const std::int32_t r = BorderToInt(right);
    const std::int32_t t = BorderToInt(top);
    const std::int32_t b = BorderToInt(bottom);
    if (l > r || t > b || l < minX || r > maxX || t < minY || b > maxY) {
      // The borders crossed (or the box is empty): no rectangle remains.
      break;
    }
    const bool leftOk = ColumnCovered(mask, w, l, t, b);
    const bool rightOk = ColumnCovered(mask, w, r, t, b);
    const bool topOk = RowCovered(mask, w, t, l, r);
    const bool bottomOk = RowCovered(mask, w, b, l, r);
    if (leftOk && rightOk && topOk && bottomOk) {
      x0 = l;
      x1 = r;
      y0 = t;
      y1 = b;
      found = true;
      break;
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
      break;
    }
    left = newLeft;
    right = newRight;
    top = newTop;
    bottom = newBottom;
  }
  if (!found || y1 - y0 < 1 || x1 - x0 < 1) {
    x0 = 0;
    x1 = w;
    y0 = 0;
    y1 = h;
  }

  return CopyRasterRect(canvas, x0, y0, x1 - x0, y1 - y0);
}

Raster* CopyRasterRect(const Raster* canvas, std::int32_t x0, std::int32_t y0, std::int32_t width,
                       std::int32_t height) {
  Raster* out = CreateRaster(width, height);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  ParallelFor(height, BlockRows(width), [&](std::int64_t first, std::int64_t end) {
    for (std::int32_t y = static_cast<std::int32_t>(first); y < end; ++y)
      std::memcpy(RasterPixel(out, y, 0), RasterPixel(canvas, y0 + y, x0), rowBytes);
  });
  return out;
}
