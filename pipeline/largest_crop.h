// The largest axis-parallel rectangle of the finished canvas whose every
// pixel is covered: the crop asked for with crop = "largest", in place of
// AutoCrop's shrinking of the covered box.
// Private to this folder and its tests.
#pragma once

#include <cstdint>

#include "compose/canvas.h"

// A rectangle of canvas pixels: columns x0 ... x0 + width - 1 and rows
// y0 ... y0 + height - 1. Width and height are 0 for no rectangle.
struct CoveredRect {
  std::int32_t x0, y0, width, height;
};

// True when a ranks before b among rectangles of covered pixels: the larger
// area first, then the higher top row (smaller y0), then the column further
// left (smaller x0), then the wider one. A total order, so the largest
// rectangle is one and the same however the search visits them.
bool RanksBefore(const CoveredRect& a, const CoveredRect& b);

// The first rectangle in that order among all whose every byte of the
// canvas's mask is nonzero; width and height 0 when no byte is. Exact, in
// O(width x height) time (the largest rectangle under each row's histogram
// of covered runs) and O(width) memory per band of rows; bands of rows go
// side by side on the job's pool. Throws std::bad_alloc.
CoveredRect LargestCoveredRect(const Canvas& canvas);

// That rectangle, or the whole canvas when no pixel is covered. Throws
// std::bad_alloc.
CoveredRect LargestCropRect(const Canvas& canvas);
