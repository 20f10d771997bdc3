#include "compose/seam.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compose/compose_image.h"
#include "tests/compose/mask_art.h"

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
  int p[4], q[4];
  bool found;
  IntPoint point;
  bool nearEnd;
};

class IntersectSegmentsCases : public testing::TestWithParam<SegmentCase> {};

TEST_P(IntersectSegmentsCases, Crossing) {
  const SegmentCase& c = GetParam();
  IntPoint point{-99, -99};
  bool nearEnd = false;
  const bool found = IntersectSegments(c.p[0], c.p[1], c.p[2], c.p[3], c.q[0], c.q[1], c.q[2], c.q[3],
                                       &point, &nearEnd);
  ASSERT_EQ(found, c.found);
  if (!found) return;
  EXPECT_EQ(point.x, c.point.x);
  EXPECT_EQ(point.y, c.point.y);
  EXPECT_EQ(nearEnd, c.nearEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntersectSegmentsCases,
    testing::Values(
        SegmentCase{"Middle", {0, 0, 10, 0}, {5, -5, 5, 5}, true, {5, 0}, false},
        // At an end of P (a corner of the new outline): found, but near.
        SegmentCase{"StartOfP", {5, 0, 15, 0}, {5, -5, 5, 5}, true, {5, 0}, true},
        SegmentCase{"EndOfP", {0, 0, 5, 0}, {5, -5, 5, 5}, true, {5, 0}, true},
        // At an end of Q (a corner of the composed outline): it counts.
        SegmentCase{"StartOfQ", {0, 0, 10, 0}, {5, 0, 5, 5}, true, {5, 0}, false},
        SegmentCase{"EndOfQ", {0, 0, 10, 0}, {5, 5, 5, 0}, true, {5, 0}, false},
        SegmentCase{"Parallel", {0, 0, 10, 0}, {0, 1, 10, 1}, false, {0, 0}, false},
        SegmentCase{"Collinear", {0, 0, 10, 0}, {2, 0, 20, 0}, false, {0, 0}, false},
        SegmentCase{"Degenerate", {3, 3, 3, 3}, {0, 0, 10, 10}, false, {0, 0}, false},
        SegmentCase{"BeyondP", {0, 0, 10, 0}, {20, -5, 20, 5}, false, {0, 0}, false},
        SegmentCase{"BeyondQ", {0, 0, 10, 0}, {5, 1, 5, 5}, false, {0, 0}, false},
        // The point goes through FastFloor: a crossing at the negative whole
        // number -2 comes out as -3.
        SegmentCase{"NegativeWholeNumber", {-10, -2, 10, -2}, {-2, -10, -2, 10}, true, {-3, -3}, false},
        // Ends of P whose difference does not fit in 32 bits (the sanitizer
        // build checks the arithmetic).
        SegmentCase{"FarApartEnds", {-2000000000, 0, 2000000000, 0}, {0, -5, 0, 5}, true, {0, 0}, false}),
    [](const testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

// A canvas and mask for the endpoint choice; canvas = mosaic - (offx, offy).
struct EndpointScene {
  static constexpr int kOffx = -5, kOffy = -3;
  int CW = 50, CH = 30;
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(50 * 30, 255);
  std::unique_ptr<EndpointCandidates> candidates{new EndpointCandidates{}};
  Quad composed{}, fresh{};
  IntPoint composedCentre{}, newCentre{};
  std::int32_t ox0 = 0, oy0 = 0, sw = 0, sh = 0;

  EndpointScene(int cx0, int cx1, int cy0, int cy1, int nx0, int nx1, int ny0, int ny1) {
    QuadFromBounds(cx0, cx1, cy0, cy1, &composed);
    QuadFromBounds(nx0, nx1, ny0, ny1, &fresh);
    composedCentre = IntPoint{(cx0 + cx1) / 2, (cy0 + cy1) / 2};
    newCentre = IntPoint{(nx0 + nx1) / 2, (ny0 + ny1) / 2};
    ox0 = std::max(cx0, nx0);
    oy0 = std::max(cy0, ny0);
    sw = std::min(cx1, nx1) - ox0 + 1;
    sh = std::min(cy1, ny1) - oy0 + 1;
  }
  // Marks the mosaic rectangle [x0, x1] x [y0, y1] as open overlap.
  void Open(int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) mask[(y - kOffy) * CW + (x - kOffx)] = OVERLAP_OPEN;
  }
  void AddCandidate(int cx, int cy) { candidates->point[candidates->count++] = IntPoint{cx, cy}; }
  int Choose(IntPoint* start, IntPoint* end) {
    return ChooseSeamEndpoints(ox0, oy0, composed, sw, sh, fresh, composedCentre, newCentre,
                               candidates.get(), mask.data(), CW, CH, kOffx, kOffy, start, end);
  }
};

TEST(ChooseSeamEndpoints, SpreadOutCandidatesAreUsedDirectly) {
  EndpointScene scene(0, 19, 0, 19, 10, 28, 5, 15);
  scene.Open(10, 19, 5, 15);
  // Manhattan distance 3 >= n + 1: start and end as they are, no snapping.
  scene.AddCandidate(2, 2);
  scene.AddCandidate(4, 3);
  IntPoint start{}, end{};
  EXPECT_EQ(scene.Choose(&start, &end), 2);
  EXPECT_EQ(start.x, 2);
  EXPECT_EQ(start.y, 2);
  EXPECT_EQ(end.x, 4);
  EXPECT_EQ(end.y, 3);
}

TEST(ChooseSeamEndpoints, FirstFarthestPairWins) {
  EndpointScene scene(0, 19, 0, 19, 10, 28, 5, 15);
  // Pairs (0, 3) and (1, 2) are both 10 apart; the first one scanned wins.
  scene.AddCandidate(0, 0);
  scene.AddCandidate(5, 0);
  scene.AddCandidate(0, 5);
  scene.AddCandidate(5, 5);
  IntPoint start{}, end{};
  EXPECT_EQ(scene.Choose(&start, &end), 4);
  EXPECT_EQ(start.x, 0);
  EXPECT_EQ(start.y, 0);
  EXPECT_EQ(end.x, 5);
  EXPECT_EQ(end.y, 5);
}

TEST(ChooseSeamEndpoints, AdjacentCandidatesUseOutlineCrossings) {
  // The new outline's top and bottom edges cross the composed outline's
  // right edge at (19, 5) and (19, 15) (mosaic), half-way along each edge.
  EndpointScene scene(0, 19, 0, 19, 10, 28, 5, 15);
  scene.Open(12, 17, 7, 13);
  scene.AddCandidate(15 - EndpointScene::kOffx, 10 - EndpointScene::kOffy);
  scene.AddCandidate(16 - EndpointScene::kOffx, 10 - EndpointScene::kOffy);
  IntPoint start{}, end{};
  EXPECT_EQ(scene.Choose(&start, &end), 4);
  // Farthest pair: the two crossings (distance 10); each snapped to the
  // nearest open pixel, then given in canvas coordinates.
  EXPECT_EQ(start.x, 17 - EndpointScene::kOffx);
  EXPECT_EQ(start.y, 7 - EndpointScene::kOffy);
  EXPECT_EQ(end.x, 17 - EndpointScene::kOffx);
  EXPECT_EQ(end.y, 13 - EndpointScene::kOffy);
  // The crossings were appended behind the candidates, in mosaic coordinates.
  EXPECT_EQ(scene.candidates->point[2].x, 19);
  EXPECT_EQ(scene.candidates->point[2].y, 5);
  EXPECT_EQ(scene.candidates->point[3].x, 19);
  EXPECT_EQ(scene.candidates->point[3].y, 15);
}

TEST(ChooseSeamEndpoints, SingleCandidateGivesMiddleLine) {
  // The two outlines share their top and bottom edges; every crossing lies at
  // a corner of the new outline and is discarded, so a straight line across
  // the middle of the overlap (x 10..29, y 0..19) is used.
  for (bool sideBySide : {true, false}) {
    EndpointScene scene(0, 39, 0, 19, 10, 29, 0, 19);
    if (!sideBySide) scene.newCentre.y += 3;  // offset more vertically
    scene.Open(12, 27, 2, 17);
    scene.AddCandidate(11 - EndpointScene::kOffx, 0 - EndpointScene::kOffy);
    IntPoint start{}, end{};
    EXPECT_EQ(scene.Choose(&start, &end), 2);
    if (sideBySide) {
      // Vertical line x = 10 + 20 / 2 from y 0 to 19, snapped.
      EXPECT_EQ(start.x, 20 - EndpointScene::kOffx);
      EXPECT_EQ(start.y, 2 - EndpointScene::kOffy);
      EXPECT_EQ(end.x, 20 - EndpointScene::kOffx);
      EXPECT_EQ(end.y, 17 - EndpointScene::kOffy);
    } else {
      // Horizontal line y = 0 + 20 / 2 from x 10 to 29, snapped.
      EXPECT_EQ(start.x, 12 - EndpointScene::kOffx);
      EXPECT_EQ(start.y, 10 - EndpointScene::kOffy);
      EXPECT_EQ(end.x, 27 - EndpointScene::kOffx);
      EXPECT_EQ(end.y, 10 - EndpointScene::kOffy);
    }
  }
}

TEST(ChooseSeamEndpoints, CoincidingPointsTakeTheFirstTwoAndStayWithoutOpenPixels) {
  EndpointScene scene(0, 39, 0, 19, 10, 29, 0, 19);
  for (int i = 0; i < 3; ++i) scene.AddCandidate(21, 8);
  IntPoint start{-1, -1}, end{-1, -1};
  EXPECT_EQ(scene.Choose(&start, &end), 3);
  EXPECT_EQ(start.x, 21);
  EXPECT_EQ(start.y, 8);
  EXPECT_EQ(end.x, 21);
  EXPECT_EQ(end.y, 8);
}

TEST(ChooseSeamEndpoints, CrossingsFitBehindAFullCandidateList) {
  // A diamond across a square: eight crossings behind 5000 coinciding
  // candidates (the sanitizer build checks the writes).
  EndpointScene scene(0, 20, 0, 20, -5, 25, -5, 25);
  scene.fresh.corner[0] = IntPoint{10, -5};
  scene.fresh.corner[1] = IntPoint{25, 10};
  scene.fresh.corner[2] = IntPoint{10, 25};
  scene.fresh.corner[3] = IntPoint{-5, 10};
  for (int i = 0; i < kEndpointCandidateLimit; ++i) scene.AddCandidate(20, 10);
  IntPoint start{}, end{};
  EXPECT_EQ(scene.Choose(&start, &end), kEndpointCandidateLimit + 8);
}

// Marks of a trace over a w x h mask, as text.
std::vector<std::string> Trace(const std::vector<std::int32_t>& costs, int sw, int sh, IntPoint start,
                               IntPoint end, int* marked, int CW = 0, int CH = 0, int rx = 0, int ry = 0) {
  if (CW == 0) CW = sw;
  if (CH == 0) CH = sh;
  std::vector<std::uint8_t> mask(static_cast<size_t>(CW) * CH, 0);
  *marked = TraceSeam(costs.data(), sw, sh, start, end, mask.data(), CW, CH, rx, ry);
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

}  // namespace
