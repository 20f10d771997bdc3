#include "features/detect_interest_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "features/scale_space.h"

namespace {

// A DoG stack of three levels (-1, 0, 1 as with the system's parameters:
// firstLevel -1, lastLevel 2), filled from a function of (x, y, level).
struct HandStack {
  int width, height;
  std::vector<float> samples;
  DogStack View() const { return DogStack{samples.data(), width, height, -1, 2}; }
  float& At(int x, int y, int s) {
    return samples[(static_cast<size_t>(s + 1) * height + y) * width + x];
  }
};

HandStack MakeStack(int width, int height, const std::function<float(int, int, int)>& f) {
  HandStack stack{width, height, std::vector<float>(static_cast<size_t>(3) * width * height)};
  for (int s = -1; s <= 1; ++s)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) stack.At(x, y, s) = f(x, y, s);
  return stack;
}

RefinementParameters Parameters(int octave = 0, double contrast = 0.05) {
  return RefinementParameters{octave, 1, 3.2f, contrast, 10.0};
}

InterestPoint Candidate(int x, int y, int s = 0) {
  InterestPoint p{};
  p.column = x;
  p.row = y;
  p.level = s;
  return p;
}

std::vector<InterestPoint> Scan(const HandStack& stack, double threshold) {
  std::vector<InterestPoint> points;
  FindDogExtrema(stack.View(), threshold, &points);
  return points;
}

TEST(FindDogExtrema, StrictExtremaAboveTheCandidateThreshold) {
  // One peak of exactly 0.8 * threshold (0.8 being the float widened to
  // double): a candidate. Just below it: not.
  const double threshold = 1.0;
  HandStack stack = MakeStack(5, 5, [](int, int, int) { return 0.0f; });
  stack.At(2, 2, 0) = 0.8f;
  auto points = Scan(stack, threshold);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].column, 2);
  EXPECT_EQ(points[0].row, 2);
  EXPECT_EQ(points[0].level, 0);
  stack.At(2, 2, 0) = std::nextafter(0.8f, 0.0f);
  EXPECT_TRUE(Scan(stack, threshold).empty());

  // A neighbour equal to the peak, in the level above: neither extremum.
  stack.At(2, 2, 0) = 5.0f;
  EXPECT_EQ(Scan(stack, threshold).size(), 1u);
  stack.At(3, 1, 1) = 5.0f;
  EXPECT_TRUE(Scan(stack, threshold).empty());

  // Minima mirror maxima.
  HandStack low = MakeStack(5, 5, [](int, int, int) { return 0.0f; });
  low.At(2, 2, 0) = -0.8f;
  EXPECT_EQ(Scan(low, threshold).size(), 1u);
  low.At(1, 3, -1) = -0.8f;
  EXPECT_TRUE(Scan(low, threshold).empty());
}

TEST(FindDogExtrema, AnyOfTheTwentySixNeighboursEqualOrNotANumberSpoilsAnExtremum) {
  // A 3 x 3 stack: the one scanned sample's neighbourhood is the whole
  // buffer, so its last neighbour is the buffer's last float.
  for (const float peak : {2.0f, -2.0f}) {
    HandStack stack = MakeStack(3, 3, [](int, int, int) { return 0.0f; });
    stack.At(1, 1, 0) = peak;
    ASSERT_EQ(Scan(stack, 0.05).size(), 1u) << peak;
    for (int ds = -1; ds <= 1; ++ds)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (ds == 0 && dy == 0 && dx == 0) continue;
          for (const float spoiler : {peak, std::nanf("")}) {
            stack.At(1 + dx, 1 + dy, ds) = spoiler;
            EXPECT_TRUE(Scan(stack, 0.05).empty())
                << "peak " << peak << ", neighbour " << dx << " " << dy << " " << ds << " = "
                << spoiler;
          }
          stack.At(1 + dx, 1 + dy, ds) = 0.0f;
        }
  }
}

TEST(FindDogExtrema, ScansLevelZeroRowsThenColumnsAndSkipsTheBorder) {
  HandStack stack = MakeStack(9, 7, [](int, int, int) { return 0.0f; });
  stack.At(6, 1, 0) = 1.0f;   // row 1
  stack.At(2, 4, 0) = -2.0f;  // row 4, a minimum
  stack.At(5, 4, 0) = 3.0f;   // row 4, later column
  stack.At(0, 3, 0) = 9.0f;   // border column: never a candidate
  stack.At(4, 2, -1) = 9.0f;  // level -1 is not scanned
  auto points = Scan(stack, 0.05);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].row, 1);
  EXPECT_EQ(points[0].column, 6);
  EXPECT_EQ(points[1].column, 2);
  EXPECT_EQ(points[2].column, 5);

  // Octaves with fewer than three rows or columns have no interior.
  HandStack thin = MakeStack(2, 9, [](int x, int y, int) { return static_cast<float>(x * y); });
  EXPECT_TRUE(Scan(thin, 0.05).empty());
}

// Three independent parabolas: D = c - ax (x - px)^2 - ay (y - py)^2 - as (s - ps)^2.
HandStack Paraboloid(int width, int height, float c, float ax, float px, float ay, float py,
                     float as, float ps) {
  return MakeStack(width, height, [=](int x, int y, int s) {
    return c - ax * (x - px) * (x - px) - ay * (y - py) * (y - py) - as * (s - ps) * (s - ps);
  });
}

TEST(RefineInterestPoint, MovesToTheVertexAndReportsInputPixels) {
  // Vertex at (3.25, 3, 0.25): from column 2 the offset 1.25 moves the point
  // to column 3, where the offset 0.25 stays.
  HandStack stack = Paraboloid(8, 7, 20.0f, 1.0f, 3.25f, 1.0f, 3.0f, 1.0f, 0.25f);
  InterestPoint p = Candidate(2, 3);
  ASSERT_TRUE(RefineInterestPoint(stack.View(), Parameters(-1), &p));
  EXPECT_EQ(p.column, 3);
  EXPECT_EQ(p.row, 3);
  EXPECT_EQ(p.level, 0);
  EXPECT_EQ(p.octave, -1);
  EXPECT_FLOAT_EQ(p.columnPosition, 3.25f * 0.5f);
  EXPECT_FLOAT_EQ(p.rowPosition, 1.5f);
  EXPECT_FLOAT_EQ(p.refinedLevel, 0.25f);
  EXPECT_EQ(p.scale, 3.2f * std::pow(2.0f, -1.0f + 0.25f));
}

TEST(RefineInterestPoint, OffsetOfExactlyPointSixDoesNotMove) {
  // Along x: D(x-1) = 4.5, D = 10, D(x+1) = 10.5 gives Dx = 3, Dxx = -5 and
  // the offset 3/5, which is exactly the double 0.6. Flat curvature -4 along
  // y and s with no slope.
  HandStack stack = MakeStack(7, 7, [](int x, int y, int s) {
    float v = 10.0f;
    if (x == 2) v = 4.5f;
    if (x == 4) v = 10.5f;
    if (y != 3) v -= 2.0f;
    if (s != 0) v -= 2.0f;
    return v;
  });
  InterestPoint p = Candidate(3, 3);
  ASSERT_TRUE(RefineInterestPoint(stack.View(), Parameters(), &p));
  EXPECT_EQ(p.column, 3);
  EXPECT_FLOAT_EQ(p.columnPosition, 3.6f);
  EXPECT_EQ(p.rowPosition, 3.0f);
  // Slightly more slope (offset 0.7) moves it.
  stack.At(4, 3, 0) = 11.0f;
  InterestPoint q = Candidate(3, 3);
  RefineInterestPoint(stack.View(), Parameters(), &q);
  EXPECT_EQ(q.column, 4);
}

TEST(RefineInterestPoint, FifthPassOffsetsDecide) {
  // The vertex lies 5.25 (kept: fifth offset 1.25) or 5.75 (dropped: 1.75)
  // columns to the right of the candidate; each pass moves one column.
  for (float distance : {5.25f, 5.75f}) {
    HandStack stack = Paraboloid(12, 5, 100.0f, 1.0f, 2.0f + distance, 1.0f, 2.0f, 1.0f, 0.0f);
    InterestPoint p = Candidate(2, 2);
    const bool kept = RefineInterestPoint(stack.View(), Parameters(), &p);
    if (distance < 5.5f) {
      ASSERT_TRUE(kept);
      EXPECT_EQ(p.column, 6);
      EXPECT_FLOAT_EQ(p.columnPosition, 2.0f + distance);
    } else {
      EXPECT_FALSE(kept);
    }
  }
}

TEST(RefineInterestPoint, SingularMatrixGivesZeroOffsets) {
  // A lone peak on a flat stack curves only along x: Dyy = Dss = 0 makes H
  // singular, the offsets are zero and the contrast is the sample itself.
  HandStack stack = MakeStack(5, 5, [](int, int, int) { return 1.0f; });
  stack.At(1, 2, 0) = 0.0f;
  stack.At(3, 2, 0) = 0.5f;
  InterestPoint p = Candidate(2, 2);
  // Edge score (Dxx)^2 / 0 is infinite: dropped whatever the contrast.
  EXPECT_FALSE(RefineInterestPoint(stack.View(), Parameters(), &p));

  // Isotropic in x and y but flat across levels: still singular (Dss = 0).
  HandStack cup = MakeStack(5, 5, [](int x, int y, int) {
    return 2.0f - static_cast<float>((x - 2) * (x - 2) + (y - 2) * (y - 2)) * 0.125f +
           (x == 3 ? 0.0625f : 0.0f);
  });
  InterestPoint q = Candidate(2, 2);
  ASSERT_TRUE(RefineInterestPoint(cup.View(), Parameters(), &q));
  EXPECT_EQ(q.columnPosition, 2.0f);  // no offset although Dx != 0
  EXPECT_EQ(q.rowPosition, 2.0f);
  EXPECT_EQ(q.refinedLevel, 0.0f);
  // Contrast is the sample value: 2.0 passes 1.9 and fails 2.0 (strict).
  InterestPoint r = Candidate(2, 2);
  EXPECT_TRUE(RefineInterestPoint(cup.View(), Parameters(0, 1.9), &r));
  r = Candidate(2, 2);
  EXPECT_FALSE(RefineInterestPoint(cup.View(), Parameters(0, 2.0), &r));
}

TEST(RefineInterestPoint, EdgeScoreAndContrastRules) {
  struct Case {
    float ax, ay;  // curvatures along x and y (Dxx = -2 ax, Dyy = -2 ay)
    bool kept;
    const char* what;
  };
  const Case cases[] = {
      {1.0f, 1.0f, true, "round blob: score 4"},
      {1.0f, 9.0f, true, "ratio 9: score 100/9 < 12.1"},
      {1.0f, 10.0f, false, "ratio 10: score 12.1f is not below 12.1"},
      {-1.0f, 1.0f, true, "saddle with zero trace: score -0 passes"},
      {-1.0f, 1.5f, false, "saddle: negative score"},
  };
  for (const Case& c : cases) {
    HandStack stack = Paraboloid(5, 5, 10.0f, c.ax, 2.0f, c.ay, 2.0f, 1.0f, 0.0f);
    InterestPoint p = Candidate(2, 2);
    EXPECT_EQ(RefineInterestPoint(stack.View(), Parameters(), &p), c.kept) << c.what;
  }
  // Contrast: the peak value plus half the gradient times the offset, here
  // the peak itself; strict against the threshold.
  HandStack faint = Paraboloid(5, 5, 0.05f, 0.01f, 2.0f, 0.01f, 2.0f, 0.01f, 0.0f);
  InterestPoint p = Candidate(2, 2);
  EXPECT_FALSE(RefineInterestPoint(faint.View(), Parameters(0, 0.05f), &p));
  p = Candidate(2, 2);
  EXPECT_TRUE(RefineInterestPoint(faint.View(), Parameters(0, 0.049), &p));
}

TEST(RefineCandidates, CompactsSurvivorsInOrder) {
  HandStack stack = Paraboloid(9, 5, 10.0f, 1.0f, 2.0f, 1.0f, 2.0f, 1.0f, 0.0f);
  // Column 6 sits in a trough along x (edge-like): dropped.
  for (int y = 0; y < 5; ++y)
    for (int s = -1; s <= 1; ++s) {
      stack.At(5, y, s) = -100.0f;
      stack.At(7, y, s) = -100.0f;
    }
  std::vector<InterestPoint> points = {Candidate(1, 1), Candidate(2, 2), Candidate(6, 2),
                                       Candidate(2, 3)};
  points[0].rowPosition = 99.0f;  // points before `first` are left alone
  RefineCandidates(stack.View(), Parameters(), &points, 1);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].rowPosition, 99.0f);
  EXPECT_EQ(points[1].column, 2);
  EXPECT_EQ(points[1].row, 2);
  EXPECT_EQ(points[2].column, 2);
  EXPECT_EQ(points[2].row, 2);  // moved from row 3 to the vertex row
}

TEST(DetectInterestPoints, FindsABlobAtItsScale) {
  // A Gaussian blob of deviation 4 pixels on a flat field: one bright
  // extremum near its centre.
  const int w = 64, h = 64;
  std::vector<float> image(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float dx = x - 30.0f, dy = y - 33.0f;
      image[y * w + x] = 50.0f + 150.0f * std::exp(-(dx * dx + dy * dy) / (2 * 16.0f));
    }
  ScaleSpace space = BuildScaleSpace(image.data(), w, h, {0.8f, 3.2f, 4, 1, -1, -1, 2});
  bool found = false;
  int lastOctave = -1;
  for (const InterestPoint& p : DetectInterestPoints(&space, 0.05, 10)) {
    EXPECT_GE(p.octave, lastOctave);  // ordered by octave
    lastOctave = p.octave;
    if (std::fabs(p.columnPosition - 30.0f) < 1.0f && std::fabs(p.rowPosition - 33.0f) < 1.0f) {
      found = true;
      EXPECT_GT(p.scale, 2.0f);
      EXPECT_LT(p.scale, 9.0f);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
