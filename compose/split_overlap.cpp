#include "compose/split_overlap.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "compose/coverage_codes.h"
#include "platform/worker_pool.h"

namespace {

std::uint8_t OtherSide(std::uint8_t label) { return label == SIDE_OLD ? SIDE_NEW : SIDE_OLD; }

// The border vote without a seam: codes above REGION_FILLED (the old ring,
// the mosaic) speak for the mosaic side, codes below OVERLAP_OPEN (the new
// ring, new only, uncovered) for the new side.
bool VotesForMosaic(int code) { return code > REGION_FILLED; }
bool VotesForNew(int code) { return code < OVERLAP_OPEN; }

// Contacts between the two regions and the two rings: a pair of
// neighbouring codes is identified by its sum.
struct Contacts {
  int openNew = 0, openOld = 0, filledNew = 0, filledOld = 0;
  void Count(int sum) {
    switch (sum) {
      case OVERLAP_OPEN + SIDE_NEW:
        ++openNew;
        break;
      case OVERLAP_OPEN + SIDE_OLD:
        ++openOld;
        break;
      case REGION_FILLED + SIDE_NEW:
        ++filledNew;
        break;
      case REGION_FILLED + SIDE_OLD:
        ++filledOld;
        break;
      default:
        break;
    }
  }
  void Add(const Contacts& other) {
    openNew += other.openNew;
    openOld += other.openOld;
    filledNew += other.filledNew;
    filledOld += other.filledOld;
  }
};

// A canvas position.
struct CanvasPoint {
  std::int64_t x, y;
};

// The seed: the last open pixel of the central half of the overlap
// rectangle in scan order (found by scanning backwards), else the centre
// whatever its code.
CanvasPoint FindSeed(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  const std::int32_t CW = canvas.width, CH = canvas.height;
  const IntPoint origin = OverlapCanvasOrigin(step);
  const std::int64_t rx = origin.x, ry = origin.y, sw = step.sw, sh = step.sh;
  const std::int64_t y0 = ry + sh / 4;
  const std::int64_t y1 = ry + (3 * sh) / 4;
  const std::int64_t x0 = rx + sw / 4;
  const std::int64_t x1 = rx + (3 * sw) / 4;
  for (std::int64_t y = y1 - 1; y >= y0; --y) {
    if (y < 0 || y >= CH) continue;
    const std::uint8_t* row = MaskRow(canvas, y);
    for (std::int64_t x = x1 - 1; x >= x0; --x) {
      if (x < 0 || x >= CW) continue;
      if (row[x] == OVERLAP_OPEN) return CanvasPoint{x, y};
    }
  }
  return CanvasPoint{rx + sw / 2, ry + sh / 2};
}

// Flood fill: every open pixel 4-connected to an open neighbour of the
// seed becomes filled (the seed itself only through a neighbour: alone it
// stays open). Which pixels that is does not depend on the order of the
// fill, so it goes a run of a row at a time, with a stack of runs still to
// be looked at.
void FillFromSeed(const Canvas& canvas, CanvasPoint seed) {
  const std::int64_t W = canvas.width, CH = canvas.height;
  std::vector<CanvasPoint> pending;
  auto fillFrom = [&](std::int64_t x0, std::int64_t y0) {
    pending.push_back(CanvasPoint{x0, y0});
    while (!pending.empty()) {
      const CanvasPoint run = pending.back();
      pending.pop_back();
      const std::int64_t y = run.y;
      std::uint8_t* row = MaskRow(canvas, y);
      if (row[run.x] != OVERLAP_OPEN) continue;
      std::int64_t left = run.x, right = run.x;
      while (left > 0 && row[left - 1] == OVERLAP_OPEN) --left;
      while (right + 1 < W && row[right + 1] == OVERLAP_OPEN) ++right;
      for (std::int64_t x = left; x <= right; ++x) row[x] = REGION_FILLED;
      // The open runs above and below that touch this one.
      for (const std::int64_t ny : {y - 1, y + 1}) {
        if (ny < 0 || ny >= CH) continue;
        const std::uint8_t* next = MaskRow(canvas, ny);
        for (std::int64_t x = left; x <= right; ++x) {
          if (next[x] != OVERLAP_OPEN) continue;
          pending.push_back(CanvasPoint{x, ny});
          while (x <= right && next[x] == OVERLAP_OPEN) ++x;
        }
      }
    }
  };
  const CanvasPoint neighbours[4] = {
      {seed.x - 1, seed.y}, {seed.x + 1, seed.y}, {seed.x, seed.y - 1}, {seed.x, seed.y + 1}};
  for (const CanvasPoint& n : neighbours) {
    if (InCanvas(canvas, n.x, n.y) && MaskByte(canvas, n.x, n.y) == OVERLAP_OPEN) fillFrom(n.x, n.y);
  }
}

// Contacts between the two regions and the two rings around the overlap
// rectangle, over each pixel's right and lower neighbour. Counted in bands
// of rows side by side and added up: sums of counts do not depend on their
// order.
Contacts CountContacts(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  const std::int64_t W = canvas.width, CH = canvas.height;
  const IntPoint origin = OverlapCanvasOrigin(step);
  const std::int64_t rx = origin.x, ry = origin.y;
  const std::int64_t yBegin = std::max<std::int64_t>(ry - 1, 0);
  const std::int64_t yEnd = std::min<std::int64_t>(ry + step.sh, CH - 1);
  const std::int64_t xBegin = std::max<std::int64_t>(rx - 1, 0);
  const std::int64_t xEnd = std::min<std::int64_t>(rx + step.sw, W - 1);
  Contacts contacts;
  std::mutex sumLock;
  ParallelFor(yEnd - yBegin, BlockRows(xEnd - xBegin), [&](std::int64_t first, std::int64_t end) {
    Contacts band;
    for (std::int64_t y = yBegin + first; y < yBegin + end; ++y) {
      // y < CH - 1: the row below is on the canvas.
      const std::uint8_t* row = MaskRow(canvas, y);
      const std::uint8_t* below = MaskRow(canvas, y + 1);
      for (std::int64_t x = xBegin; x < xEnd; ++x) {
        band.Count(row[x] + row[x + 1]);
        band.Count(row[x] + below[x]);
      }
    }
    std::lock_guard<std::mutex> lock(sumLock);
    contacts.Add(band);
  });
  return contacts;
}

// The sides the two regions become.
struct RegionSides {
  std::uint8_t open, filled;
};

// Each region takes the ring it touches more (a tie counts for the new
// side); when both would take the same side, the region with the weaker
// contact to the other ring gives way.
RegionSides SidesOf(const Contacts& contacts) {
  RegionSides sides;
  sides.open = contacts.openNew < contacts.openOld ? SIDE_OLD : SIDE_NEW;
  sides.filled = contacts.filledNew < contacts.filledOld ? SIDE_OLD : SIDE_NEW;
  if (sides.open == sides.filled) {
    if (std::min(contacts.openNew, contacts.openOld) < std::min(contacts.filledNew, contacts.filledOld))
      sides.filled = OtherSide(sides.filled);
    else
      sides.open = OtherSide(sides.open);
  }
  return sides;
}

// Both regions take their sides, and seam pixels join the open side.
// Neither side is REGION_FILLED, so one pass gives the same as relabelling
// the open codes first.
void LabelSides(const Canvas& canvas, RegionSides sides) {
  const std::int32_t width = canvas.width;
  ParallelFor(canvas.height, BlockRows(width, 1 << 16), [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = first; y < end; ++y) {
      std::uint8_t* row = MaskRow(canvas, y);
      for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t c = row[x];
        if (c == OVERLAP_OPEN || c == SEAM_PATH)
          row[x] = sides.open;
        else if (c == REGION_FILLED)
          row[x] = sides.filled;
      }
    }
  });
}

}  // namespace

void SplitOverlap(const ComposeStep& step) {
  if (step.canvas.width < 1 || step.canvas.height < 1) return;
  FillFromSeed(step.canvas, FindSeed(step));
  LabelSides(step.canvas, SidesOf(CountContacts(step)));
}

void SplitOverlapWithoutSeam(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  const std::int32_t CH = canvas.height;
  const IntPoint origin = OverlapCanvasOrigin(step);
  const std::int32_t rx = origin.x, ry = origin.y, sw = step.sw, sh = step.sh;
  if (sw < 1 || sh < 1) return;
  const std::int64_t W = canvas.width;
  int mosaicSide = 0, newSide = 0;
  // Codes of the two border positions; a position outside the canvas takes
  // no part in the vote.
  auto vote = [&](std::int64_t xa, std::int64_t ya, std::int64_t xb, std::int64_t yb) {
    const bool hasA = InCanvas(canvas, xa, ya), hasB = InCanvas(canvas, xb, yb);
    const int a = hasA ? MaskByte(canvas, xa, ya) : -1, b = hasB ? MaskByte(canvas, xb, yb) : -1;
    if ((hasA && VotesForMosaic(a)) || (hasB && VotesForMosaic(b))) ++mosaicSide;
    if ((hasA && VotesForNew(a)) || (hasB && VotesForNew(b))) ++newSide;
  };
  const std::int64_t left = rx, right = static_cast<std::int64_t>(rx) + sw - 1;
  const std::int64_t top = ry, bottom = static_cast<std::int64_t>(ry) + sh - 1;
  for (std::int64_t cy = top; cy <= bottom; ++cy) vote(left, cy, right, cy);
  for (std::int64_t cx = left; cx <= right; ++cx) vote(cx, top, cx, bottom);

  const std::uint8_t verdict = mosaicSide >= newSide ? COVER_MOSAIC : COVER_NONE;
  for (std::int64_t cy = std::max<std::int64_t>(top, 0); cy <= bottom && cy < CH; ++cy) {
    std::uint8_t* row = MaskRow(canvas, cy);
    for (std::int64_t cx = std::max<std::int64_t>(left, 0); cx <= right && cx < W; ++cx)
      if (row[cx] == OVERLAP_OPEN) row[cx] = verdict;
  }
}
