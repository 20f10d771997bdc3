#include "pipeline/largest_crop.h"

#include <algorithm>
#include <vector>

#include "platform/worker_pool.h"

// The search. Row by row, heights[x] is the number of covered pixels in
// column x ending at the current row (0 where the row is uncovered). Every
// covered rectangle whose bottom is that row and that cannot grow upwards
// is as high as its lowest column, so the largest rectangles are found by
// the largest rectangle under that histogram, row after row. The histogram's
// rectangles come from one pass with a stack of columns of rising height:
// a column is popped by the first column to its right that is no higher,
// and its rectangle spans from just right of the column below it on the
// stack to just left of the one that popped it. Of a run of equally high
// columns, all but the last are popped by their neighbour with a rectangle
// cut short; the last one spans the whole run. So every rectangle that can
// grow in no direction is visited, the largest among them: the first in
// RanksBefore's order is the one a search of every rectangle finds.
//
// Bands of rows go side by side. A band starts from the heights above its
// first row: first every band counts, for each column, the covered pixels
// ending at its last row (within the band); then, column by column, the
// heights at each band's top follow from those counts band after band
// (a count as tall as its band adds to the height above); then every band
// runs the row search from its own start. The bands' best rectangles are
// ranked in the same total order, so the result does not depend on the
// banding, nor on the threads.

namespace {

// Bands of the search: at most kMaxBands of at least kMinBandRows rows.
constexpr std::int32_t kMaxBands = 64;
constexpr std::int32_t kMinBandRows = 64;

std::int64_t AreaOf(const CoveredRect& r) {
  return static_cast<std::int64_t>(r.width) * r.height;
}

// The heights of row y from those of the row above.
void RaiseHeights(const std::uint8_t* maskRow, std::int32_t width, std::int32_t* heights) {
  for (std::int32_t x = 0; x < width; ++x) heights[x] = maskRow[x] != 0 ? heights[x] + 1 : 0;
}

// The rectangles under the histogram of row y (their bottom row), folded
// into *best. stack holds width + 1 entries.
void RankRow(const std::int32_t* heights, std::int32_t width, std::int32_t y, std::int32_t* stack,
             CoveredRect* best) {
  std::int32_t depth = 0;
  for (std::int32_t x = 0; x <= width; ++x) {
    const std::int32_t h = x < width ? heights[x] : 0;
    while (depth > 0 && heights[stack[depth - 1]] >= h) {
      const std::int32_t bar = heights[stack[--depth]];
      if (bar == 0) continue;
      const std::int32_t left = depth > 0 ? stack[depth - 1] + 1 : 0;
      const CoveredRect candidate{left, y - bar + 1, x - left, bar};
      if (RanksBefore(candidate, *best)) *best = candidate;
    }
    stack[depth++] = x;
  }
}

}  // namespace

bool RanksBefore(const CoveredRect& a, const CoveredRect& b) {
  const std::int64_t areaA = AreaOf(a), areaB = AreaOf(b);
  if (areaA != areaB) return areaA > areaB;
  if (a.y0 != b.y0) return a.y0 < b.y0;
  if (a.x0 != b.x0) return a.x0 < b.x0;
  return a.width > b.width;
}

CoveredRect LargestCoveredRect(const Canvas& canvas) {
  const std::int32_t width = canvas.width, height = canvas.height;
  CoveredRect best{0, 0, 0, 0};
  if (width < 1 || height < 1) return best;
  const std::int32_t bandRows = std::max(kMinBandRows, (height - 1) / kMaxBands + 1);
  const std::int32_t bands = (height - 1) / bandRows + 1;
  auto bandStart = [&](std::int32_t b) { return b * bandRows; };
  auto bandEnd = [&](std::int32_t b) { return std::min(height, (b + 1) * bandRows); };
  auto rowOf = [&](std::int32_t y) { return MaskRow(canvas, y); };

  // Per band and column: first the covered run ending at the band's last
  // row, then the height above the band's first row.
  std::vector<std::int32_t> heights(static_cast<std::size_t>(bands) * width, 0);
  auto bandHeights = [&](std::int32_t b) { return heights.data() + static_cast<std::size_t>(b) * width; };
  ParallelFor(bands, 1, [&](std::int64_t first, std::int64_t end) {
    for (std::int32_t b = static_cast<std::int32_t>(first); b < end; ++b) {
      std::int32_t* run = bandHeights(b);
      for (std::int32_t y = bandStart(b); y < bandEnd(b); ++y) RaiseHeights(rowOf(y), width, run);
    }
  });
  ParallelFor(width, BlockRows(bands), [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t x = first; x < end; ++x) {
      std::int32_t above = 0;
      for (std::int32_t b = 0; b < bands; ++b) {
        std::int32_t& entry = heights[static_cast<std::size_t>(b) * width + x];
        const std::int32_t run = entry;
        const std::int32_t rows = bandEnd(b) - bandStart(b);
        entry = above;
        above = run == rows ? above + rows : run;
      }
    }
  });

  std::vector<CoveredRect> bandBest(static_cast<std::size_t>(bands), CoveredRect{0, 0, 0, 0});
  ParallelFor(bands, 1, [&](std::int64_t first, std::int64_t end) {
    std::vector<std::int32_t> stack(static_cast<std::size_t>(width) + 1);
    for (std::int32_t b = static_cast<std::int32_t>(first); b < end; ++b) {
      std::int32_t* h = bandHeights(b);
      for (std::int32_t y = bandStart(b); y < bandEnd(b); ++y) {
        RaiseHeights(rowOf(y), width, h);
        RankRow(h, width, y, stack.data(), &bandBest[static_cast<std::size_t>(b)]);
      }
    }
  });
  for (const CoveredRect& candidate : bandBest)
    if (RanksBefore(candidate, best)) best = candidate;
  return best;
}

CoveredRect LargestCropRect(const Canvas& canvas) {
  const CoveredRect rect = LargestCoveredRect(canvas);
  if (rect.width < 1 || rect.height < 1) return CoveredRect{0, 0, canvas.width, canvas.height};
  return rect;
}
