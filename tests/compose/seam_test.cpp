#include "compose/seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compose/coverage_codes.h"
#include "tests/compose/mask_art.h"
#include "tests/compose/step_fixture.h"
#include "tests/support/baseline_lanes.h"

namespace {

TEST(DilateCosts, MaximumOverSevenBySeven) {
  const int sw = 10, sh = 8;
  // A single cheap cell among expensive ones disappears.
  std::vector<std::int32_t> costs(sw * sh, 1000);
  costs[3 * sw + 4] = 0;
  DilateCosts(costs.data(), sw, sh, 3);
  for (std::int32_t c : costs) ASSERT_EQ(c, 1000);

  // A single expensive cell becomes a 7 x 7 block, clipped at the border.
  std::fill(costs.begin(), costs.end(), 0);
  costs[1 * sw + 1] = 1000;
  costs[6 * sw + 8] = 500;
  DilateCosts(costs.data(), sw, sh, 3);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      std::int32_t expected = 0;
      if (x >= 5 && y >= 3) expected = 500;  // block x 5..9 (clipped), y 3..7 (clipped)
      if (x <= 4 && y <= 4) expected = 1000;
      EXPECT_EQ(costs[y * sw + x], expected) << x << "," << y;
    }
  }
}

TEST(DilateCosts, NegativeCostsBecomeZero) {
  std::vector<std::int32_t> costs(6 * 4, -5);
  costs[0] = 7;
  DilateCosts(costs.data(), 6, 4, 1);
  EXPECT_EQ(costs[0], 7);
  EXPECT_EQ(costs[1 * 6 + 1], 7);
  EXPECT_EQ(costs[2 * 6 + 2], 0);
  EXPECT_EQ(costs[3 * 6 + 5], 0);
}

struct SegmentCase {
  const char* name;
  IntPoint p1, p2, q1, q2;
  bool found;
  IntPoint point;
  bool nearEnd;
};

class IntersectSegmentsCases : public testing::TestWithParam<SegmentCase> {};

TEST_P(IntersectSegmentsCases, Crossing) {
  const SegmentCase& c = GetParam();
  IntPoint point{-99, -99};
  bool nearEnd = false;
  const bool found = IntersectSegments(c.p1, c.p2, c.q1, c.q2, &point, &nearEnd);
  ASSERT_EQ(found, c.found);
  if (!found) return;
  EXPECT_EQ(point.x, c.point.x);
  EXPECT_EQ(point.y, c.point.y);
  EXPECT_EQ(nearEnd, c.nearEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntersectSegmentsCases,
    testing::Values(
        SegmentCase{"Middle", {0, 0}, {10, 0}, {5, -5}, {5, 5}, true, {5, 0}, false},
        // At an end of P (a corner of the new outline): found, but near.
        SegmentCase{"StartOfP", {5, 0}, {15, 0}, {5, -5}, {5, 5}, true, {5, 0}, true},
        SegmentCase{"EndOfP", {0, 0}, {5, 0}, {5, -5}, {5, 5}, true, {5, 0}, true},
        // At an end of Q (a corner of the composed outline): it counts.
        SegmentCase{"StartOfQ", {0, 0}, {10, 0}, {5, 0}, {5, 5}, true, {5, 0}, false},
        SegmentCase{"EndOfQ", {0, 0}, {10, 0}, {5, 5}, {5, 0}, true, {5, 0}, false},
        SegmentCase{"Parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false, {0, 0}, false},
        SegmentCase{"Collinear", {0, 0}, {10, 0}, {2, 0}, {20, 0}, false, {0, 0}, false},
        SegmentCase{"Degenerate", {3, 3}, {3, 3}, {0, 0}, {10, 10}, false, {0, 0}, false},
        SegmentCase{"BeyondP", {0, 0}, {10, 0}, {20, -5}, {20, 5}, false, {0, 0}, false},
        SegmentCase{"BeyondQ", {0, 0}, {10, 0}, {5, 1}, {5, 5}, false, {0, 0}, false},
        // The point goes through FastFloor: a crossing at the negative whole
        // number -2 comes out as -3.
        SegmentCase{"NegativeWholeNumber", {-10, -2}, {10, -2}, {-2, -10}, {-2, 10}, true, {-3, -3}, false},
        // Ends of P whose difference does not fit in 32 bits (the sanitizer
        // build checks the arithmetic).
        SegmentCase{"FarApartEnds", {-2000000000, 0}, {2000000000, 0}, {0, -5}, {0, 5}, true, {0, 0}, false}),
    [](const testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

bool Same(IntPoint p, IntPoint q) { return p.x == q.x && p.y == q.y; }

// A composition step for the endpoint choice: composed box and new box in
// mosaic coordinates, a 50 x 30 mask of mosaic (255) with canvas = mosaic -
// (offx, offy).
struct EndpointScene {
  static constexpr int kOffx = -5, kOffy = -3;
  static constexpr int CW = 50, CH = 30;
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(CW * CH, COVER_MOSAIC);
  const MaskCanvas maskCanvas{mask, CW, CH, kOffx, kOffy};
  ComposeStep step;

  EndpointScene(int cx0, int cx1, int cy0, int cy1, int nx0, int nx1, int ny0, int ny1) {
    const int ox0 = std::max(cx0, nx0), oy0 = std::max(cy0, ny0);
    step = StepWithOverlap(maskCanvas.view, ox0, oy0,
                           std::min(cx1, nx1) - ox0 + 1, std::min(cy1, ny1) - oy0 + 1);
    QuadFromBounds(cx0, cx1, cy0, cy1, &step.composedOutline);
    Quad fresh;
    QuadFromBounds(nx0, nx1, ny0, ny1, &fresh);
    SetNewOutline(&step, fresh);
    step.composedCentre = IntPoint{(cx0 + cx1) / 2, (cy0 + cy1) / 2};
    step.newCentre = IntPoint{(nx0 + nx1) / 2, (ny0 + ny1) / 2};
    step.candidates.reset(new EndpointCandidates{});
  }
  // Marks the mosaic rectangle [x0, x1] x [y0, y1] as open overlap.
  void Open(int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) mask[(y - kOffy) * CW + (x - kOffx)] = OVERLAP_OPEN;
  }
  void AddCandidate(IntPoint canvasPoint) {
    step.candidates->point[step.candidates->count++] = canvasPoint;
  }
  SeamEndpoints Choose() const { return ChooseSeamEndpoints(step); }
};

// Candidates taken as they are (in canvas coordinates, no snapping), either
// because they are spread out or because nothing else is to be had.
struct DirectChoiceCase {
  const char* name;
  int composed[4], fresh[4];  // x0, x1, y0, y1 (mosaic)
  bool openOverlap;           // mark the whole overlap rectangle open
  std::vector<IntPoint> candidates;
  int pointCount;
  IntPoint start, end;
};

class ChooseSeamEndpointsDirect : public testing::TestWithParam<DirectChoiceCase> {};

TEST_P(ChooseSeamEndpointsDirect, StartAndEnd) {
  const DirectChoiceCase& c = GetParam();
  EndpointScene scene(c.composed[0], c.composed[1], c.composed[2], c.composed[3], c.fresh[0],
                      c.fresh[1], c.fresh[2], c.fresh[3]);
  if (c.openOverlap) scene.Open(scene.step.ox0, scene.step.ox1, scene.step.oy0, scene.step.oy1);
  for (IntPoint p : c.candidates) scene.AddCandidate(p);
  const SeamEndpoints ends = scene.Choose();
  EXPECT_EQ(ends.pointCount, c.pointCount);
  EXPECT_TRUE(Same(ends.start, c.start)) << ends.start.x << "," << ends.start.y;
  EXPECT_TRUE(Same(ends.end, c.end)) << ends.end.x << "," << ends.end.y;
  // The step's candidates are left as they were.
  ASSERT_EQ(scene.step.candidates->count, static_cast<int>(c.candidates.size()));
  for (std::size_t i = 0; i < c.candidates.size(); ++i)
    EXPECT_TRUE(Same(scene.step.candidates->point[i], c.candidates[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseSeamEndpointsDirect,
    testing::Values(
        // Manhattan distance 3 >= n + 1: spread out, used as they are even
        // with open pixels to snap to.
        DirectChoiceCase{"SpreadOutPair", {0, 19, 0, 19}, {10, 28, 5, 15}, true,
                         {{2, 2}, {4, 3}}, 2, {2, 2}, {4, 3}},
        // Pairs (0, 3) and (1, 2) are both 10 apart; the first one scanned
        // wins.
        DirectChoiceCase{"FirstFarthestPairWins", {0, 19, 0, 19}, {10, 28, 5, 15}, false,
                         {{0, 0}, {5, 0}, {0, 5}, {5, 5}}, 4, {0, 0}, {5, 5}},
        // Three coinciding candidates: close together, but no crossing is
        // kept (the shared edges are parallel, the others meet at corners
        // of the new outline) and no open pixel is there to snap to, so the
        // first two points are taken.
        DirectChoiceCase{"CoincidingPointsTakeTheFirstTwo", {0, 39, 0, 19}, {10, 29, 0, 19}, false,
                         {{21, 8}, {21, 8}, {21, 8}}, 3, {21, 8}, {21, 8}}),
    [](const testing::TestParamInfo<DirectChoiceCase>& info) {
      return std::string(info.param.name);
    });

TEST(ChooseSeamEndpoints, AdjacentCandidatesUseOutlineCrossings) {
  // The new outline's top and bottom edges cross the composed outline's
  // right edge at (19, 5) and (19, 15) (mosaic), half-way along each edge.
  EndpointScene scene(0, 19, 0, 19, 10, 28, 5, 15);
  scene.Open(12, 17, 7, 13);
  scene.AddCandidate({15 - EndpointScene::kOffx, 10 - EndpointScene::kOffy});
  scene.AddCandidate({16 - EndpointScene::kOffx, 10 - EndpointScene::kOffy});
  const SeamEndpoints ends = scene.Choose();
  EXPECT_EQ(ends.pointCount, 4);
  // Farthest pair: the two crossings (distance 10); each snapped to the
  // nearest open pixel, then given in canvas coordinates.
  EXPECT_TRUE(Same(ends.start, {17 - EndpointScene::kOffx, 7 - EndpointScene::kOffy}));
  EXPECT_TRUE(Same(ends.end, {17 - EndpointScene::kOffx, 13 - EndpointScene::kOffy}));
  // The crossings, in mosaic coordinates.
  ASSERT_EQ(ends.crossingCount, 2);
  EXPECT_TRUE(Same(ends.crossing[0], {19, 5}));
  EXPECT_TRUE(Same(ends.crossing[1], {19, 15}));
  // The candidates stay in canvas coordinates.
  EXPECT_TRUE(Same(scene.step.candidates->point[0], {20, 13}));
}

TEST(ChooseSeamEndpoints, SingleCandidateGivesMiddleLine) {
  // The two outlines share their top and bottom edges; every crossing lies at
  // a corner of the new outline and is discarded, so a straight line across
  // the middle of the overlap (x 10..29, y 0..19) is used.
  for (bool sideBySide : {true, false}) {
    EndpointScene scene(0, 39, 0, 19, 10, 29, 0, 19);
    if (!sideBySide) scene.step.newCentre.y += 3;  // offset more vertically
    scene.Open(12, 27, 2, 17);
    scene.AddCandidate({11 - EndpointScene::kOffx, 0 - EndpointScene::kOffy});
    const SeamEndpoints ends = scene.Choose();
    EXPECT_EQ(ends.pointCount, 2);
    EXPECT_EQ(ends.crossingCount, 0);
    const IntPoint off{EndpointScene::kOffx, EndpointScene::kOffy};
    if (sideBySide) {
      // Vertical line x = 10 + 20 / 2 from y 0 to 19, snapped.
      EXPECT_TRUE(Same(ends.start, {20 - off.x, 2 - off.y}));
      EXPECT_TRUE(Same(ends.end, {20 - off.x, 17 - off.y}));
    } else {
      // Horizontal line y = 0 + 20 / 2 from x 10 to 29, snapped.
      EXPECT_TRUE(Same(ends.start, {12 - off.x, 10 - off.y}));
      EXPECT_TRUE(Same(ends.end, {27 - off.x, 10 - off.y}));
    }
  }
}

TEST(ChooseSeamEndpoints, CrossingsAfterAFullCandidateList) {
  // A diamond across a square: eight crossings behind 5000 coinciding
  // candidates (the sanitizer build checks the accesses).
  EndpointScene scene(0, 20, 0, 20, -5, 25, -5, 25);
  Quad diamond;
  diamond.corner[0] = IntPoint{10, -5};
  diamond.corner[1] = IntPoint{25, 10};
  diamond.corner[2] = IntPoint{10, 25};
  diamond.corner[3] = IntPoint{-5, 10};
  SetNewOutline(&scene.step, diamond);
  for (int i = 0; i < kEndpointCandidateLimit; ++i) scene.AddCandidate({20, 10});
  const SeamEndpoints ends = scene.Choose();
  EXPECT_EQ(ends.pointCount, kEndpointCandidateLimit + 8);
  EXPECT_EQ(ends.crossingCount, 8);
}

// Marks of a trace over an sw x sh overlap at canvas (rx, ry) of a CW x CH
// mask, as text.
std::vector<std::string> Trace(const std::vector<std::int32_t>& costs, int sw, int sh, IntPoint start,
                               IntPoint end, int* marked, int CW = 0, int CH = 0, int rx = 0, int ry = 0) {
  if (CW == 0) CW = sw;
  if (CH == 0) CH = sh;
  // The rectangle is all open overlap, shown as '.' so the seam stands out.
  std::vector<std::uint8_t> mask(static_cast<size_t>(CW) * CH, 0);
  for (int y = ry; y < ry + sh && y < CH; ++y)
    for (int x = rx; x < rx + sw && x < CW; ++x) mask[static_cast<size_t>(y) * CW + x] = OVERLAP_OPEN;
  const MaskCanvas maskCanvas(mask, CW, CH);
  ComposeStep step = StepWithOverlap(maskCanvas.view, rx, ry, sw, sh);
  SetCosts(&step, costs);
  *marked = TraceSeam(step, start, end);
  for (auto& code : mask)
    if (code == OVERLAP_OPEN) code = COVER_NONE;
  return ArtOfMask(mask.data(), CW, CH);
}

TEST(TraceSeam, StartEqualToEndMarksOnePixel) {
  int marked = 0;
  const auto art = Trace(std::vector<std::int32_t>(25, 0), 5, 5, {2, 2}, {2, 2}, &marked);
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(art, (std::vector<std::string>{".....", ".....", "..s..", ".....", "....."}));
}

TEST(TraceSeam, UnreachableEndMarksOnlyItself) {
  // Entering the middle cell costs as much as the ceiling, so no path to the
  // right half is ever found.
  int marked = 0;
  const auto art = Trace({0, 0, 10000000, 0, 0}, 5, 1, {0, 0}, {4, 0}, &marked);
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(art, (std::vector<std::string>{"....s"}));
}

TEST(TraceSeam, FindsShortestEightConnectedPath) {
  // Unit costs: the path from column 0 to column 9 takes 9 steps, one pixel
  // per column.
  int marked = 0;
  const auto art = Trace(std::vector<std::int32_t>(50, 1), 10, 5, {0, 2}, {9, 2}, &marked);
  EXPECT_EQ(marked, 10);
  for (int x = 0; x < 10; ++x) {
    int inColumn = 0;
    for (int y = 0; y < 5; ++y) inColumn += art[y][x] == 's';
    EXPECT_EQ(inColumn, 1) << x;
  }
  EXPECT_EQ(art[2][0], 's');
  EXPECT_EQ(art[2][9], 's');
}

TEST(TraceSeam, GoesAroundAnExpensiveWall) {
  // A wall at column 10 with a gap in row 8; the path detours through it.
  const int sw = 20, sh = 10;
  std::vector<std::int32_t> costs(sw * sh, 1);
  for (int y = 0; y < sh; ++y)
    if (y != 8) costs[y * sw + 10] = 5000;
  int marked = 0;
  const auto art = Trace(costs, sw, sh, {0, 1}, {19, 1}, &marked);
  for (int y = 0; y < sh; ++y) EXPECT_EQ(art[y][10] == 's', y == 8) << y;
  EXPECT_EQ(art[1][0], 's');
  EXPECT_EQ(art[1][19], 's');
  // 7 rows down to the gap and 7 back up take 19 column steps at least.
  EXPECT_EQ(marked, 20);
}

TEST(TraceSeam, FirstSweepGoesTowardTheCheaperHalf) {
  // Two sweeps find a path that first goes away from the start row and then
  // back only when the first sweep goes that way. A wall at column 5 with a
  // gap at the bottom (rows 7-8) makes the upper half the more expensive one,
  // so the first sweep goes down and the path takes the gap; mirrored, the
  // first sweep goes up and the path takes the gap at the top.
  const int sw = 10, sh = 9;
  for (bool gapAtBottom : {true, false}) {
    std::vector<std::int32_t> costs(sw * sh, 1);
    for (int y = 0; y < sh; ++y) {
      const bool gap = gapAtBottom ? y >= 7 : y <= 1;
      if (!gap) costs[y * sw + 5] = 5000;
    }
    int marked = 0;
    const auto art = Trace(costs, sw, sh, {0, 4}, {9, 4}, &marked);
    EXPECT_EQ(marked, 10) << gapAtBottom;
    for (int y = 0; y < sh; ++y) {
      const bool gap = gapAtBottom ? y >= 7 : y <= 1;
      if (!gap) {
        EXPECT_NE(art[y][5], 's') << gapAtBottom << " row " << y;
      }
    }
  }
}

TEST(TraceSeam, WorksInCanvasCoordinatesOfTheOverlap) {
  // Overlap 4 x 3 at canvas (3, 2) of a 10 x 6 mask.
  int marked = 0;
  const auto art = Trace(std::vector<std::int32_t>(12, 1), 4, 3, {3, 3}, {6, 3}, &marked, 10, 6, 3, 2);
  EXPECT_EQ(marked, 4);
  EXPECT_EQ(art, (std::vector<std::string>{"..........", "..........", "..........", "...ssss...",
                                           "..........", ".........."}));
}

TEST(TraceSeam, EndsOutsideTheOverlapArePulledOntoIt) {
  int marked = 0;
  const auto art = Trace(std::vector<std::int32_t>(12, 1), 4, 3, {-7, 3}, {60, 3}, &marked, 10, 6, 3, 2);
  EXPECT_EQ(marked, 4);
  EXPECT_EQ(art[3], "...ssss...");
}

TEST(TraceSeam, MarksOnlyPixelsOfBothPictures) {
  // A cheap row that crosses a mosaic-only, a new-only and an uncovered cell
  // between open pixels and the two rings: only the overlap pixels join the
  // seam, the others keep their codes (and so are neither given a side nor
  // blended with the white of the missing picture).
  const int sw = 8, sh = 3;
  std::vector<std::uint8_t> mask = MaskFromArt({"________", "n_M1._o_", "________"}).bytes;
  std::vector<std::int32_t> costs(sw * sh, 1000);
  for (int x = 0; x < sw; ++x) costs[sw + x] = 1;
  const MaskCanvas maskCanvas(mask, sw, sh);
  ComposeStep step = StepWithOverlap(maskCanvas.view, 0, 0, sw, sh);
  SetCosts(&step, costs);
  EXPECT_EQ(TraceSeam(step, {0, 1}, {7, 1}), 5);
  EXPECT_EQ(ArtOfMask(mask.data(), sw, sh),
            (std::vector<std::string>{"________", "ssM1.sss", "________"}));
}

// Traces over noise costs with many ties (the predecessor among equal
// offers decides the path) and walls of unreachable and expensive cells,
// widths around the blocks of four and eight columns.
TEST(TraceSeam, WideLanesGiveTheBaselinePathsBitForBit) {
  if (!Avx2Lanes()) GTEST_SKIP() << "no AVX2 on this processor or build: the wide lanes are not used";
  for (int sw : {1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 33, 67}) {
    for (int sh : {1, 2, 9, 40}) {
      std::uint32_t state = static_cast<std::uint32_t>(sw * 977 + sh);
      std::vector<std::int32_t> costs(static_cast<size_t>(sw) * sh);
      for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
          state = state * 1664525u + 1013904223u;
          const std::uint32_t r = state >> 24;
          const bool wall = x == sw / 2 && y % 7 != 3;
          costs[static_cast<size_t>(y) * sw + x] =
              wall ? (y % 2 == 0 ? 1000 : INT32_MAX) : r < 8 ? 900 : static_cast<std::int32_t>(r % 3);
        }
      const IntPoint start{sw - 1 - sw / 5, 0}, end{sw / 4, sh - 1};
      int wideMarked = 0, narrowMarked = 0;
      const std::vector<std::string> wide = Trace(costs, sw, sh, start, end, &wideMarked);
      std::vector<std::string> narrow;
      {
        const BaselineLanes baseline;
        narrow = Trace(costs, sw, sh, start, end, &narrowMarked);
      }
      ASSERT_EQ(wide, narrow) << sw << " x " << sh;
      ASSERT_EQ(wideMarked, narrowMarked) << sw << " x " << sh;
    }
  }
}

}  // namespace
