#include "features/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "features/scale_space.h"

namespace {

// The angle of a peak at bin + delta: 2*pi * (bin + delta + 0.5) / 36, in
// double precision and stored as a float.
float PeakAngle(int bin, double delta = 0.0) {
  return static_cast<float>(static_cast<double>(kFeatureTwoPi) * (bin + delta + 0.5) / 36);
}

struct Peak {
  int bin;
  double delta;  // the parabola's vertex, worked out by hand
};

struct PeakCase {
  const char* what;
  std::vector<std::pair<int, float>> bins;  // the non-zero bins of the histogram
  std::vector<Peak> peaks;                  // expected, in order
};

TEST(PickOrientationPeaks, StrictPeaksInAscendingBinOrder) {
  const PeakCase cases[] = {
      {"all zero: nothing lies above 0.8 * 0", {}, {}},
      {"two equal neighbouring bins: neither is strictly greater", {{10, 5}, {11, 5}}, {}},
      {"symmetric neighbours: the bin centre", {{9, 2}, {10, 5}, {11, 2}}, {{10, 0.0}}},
      // -0.5 * (4 - 2) / (4 + 2 - 10) = 0.25
      {"a lopsided peak moves towards the larger neighbour",
       {{19, 2}, {20, 5}, {21, 4}},
       {{20, 0.25}}},
      // 8 is exactly 0.8 * 10, below the single-precision 0.8 widened.
      {"five peaks: the first four in bin order, not the four highest",
       {{3, 9}, {9, 8.5f}, {15, 9.5f}, {21, 8.1f}, {27, 10}, {33, 8}},
       {{3, 0.0}, {9, 0.0}, {15, 0.0}, {21, 0.0}}},
      {"only bins above 0.8 of the largest count",
       {{3, 9}, {9, 8.5f}, {15, 9.5f}, {21, 8.1f}, {27, 20}, {33, 8}},
       {{27, 0.0}}},
      // -0.5 * (5 - 1) / (5 + 1 - 12) = 1/3: just below 2*pi.
      {"bin 35 compares with bin 0", {{0, 5}, {34, 1}, {35, 6}}, {{35, 1.0 / 3}}},
      // -0.5 * (0 - 4) / (0 + 4 - 10) = -1/3: just above 0.
      {"bin 0 compares with bin 35", {{0, 5}, {34, 1}, {35, 4}}, {{0, -1.0 / 3}}},
  };
  for (const PeakCase& c : cases) {
    float h[kOrientationBins] = {};
    for (const auto& [bin, height] : c.bins) h[bin] = height;
    float angles[kMaxOrientations] = {};
    ASSERT_EQ(PickOrientationPeaks(h, angles), static_cast<int>(c.peaks.size())) << c.what;
    for (size_t i = 0; i < c.peaks.size(); ++i) {
      EXPECT_EQ(angles[i], PeakAngle(c.peaks[i].bin, c.peaks[i].delta)) << c.what << ", peak " << i;
      EXPECT_GT(angles[i], 0.0f) << c.what;
      EXPECT_LT(angles[i], kFeatureTwoPi) << c.what;
    }
  }
}

TEST(SmoothOrientationHistogram, SixCircularBoxPasses) {
  float h[36] = {};
  h[0] = 729.0f;  // 3^6: the passes spread it over 13 bins, wrapping around
  SmoothOrientationHistogram(h);
  float sum = 0.0f;
  for (float v : h) sum += v;
  EXPECT_NEAR(sum, 729.0f, 1e-3f);
  EXPECT_FLOAT_EQ(h[0], 141.0f);  // central coefficient of (1 + x + x^2)^6
  EXPECT_FLOAT_EQ(h[6], 1.0f);
  EXPECT_FLOAT_EQ(h[30], 1.0f);
  EXPECT_EQ(h[7], 0.0f);
  EXPECT_EQ(h[29], 0.0f);
  EXPECT_FLOAT_EQ(h[35], h[1]);
}

// A scale space of one octave whose level 0 is a plane with the given
// gradient, for whole-point orientation checks.
ScaleSpace PlaneScaleSpace(int size, float gx, float gy) {
  std::vector<float> image(static_cast<size_t>(size) * size, 0.0f);
  ScaleSpace space = BuildScaleSpace(image.data(), size, size, {0.8f, 3.2f, 1, 1, 0, -1, 2});
  float* level = ScaleSpaceLevel(space, 0, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) level[y * size + x] = 100.0f + gx * x + gy * y;
  return space;
}

InterestPoint PointAt(float x, float y, float scale) {
  InterestPoint p{};
  p.column = static_cast<int>(x);
  p.row = static_cast<int>(y);
  p.columnPosition = x;
  p.rowPosition = y;
  p.scale = scale;
  p.level = 0;
  p.octave = 0;
  return p;
}

TEST(ComputeOrientations, FollowsTheGradientAndSkipsFlatOrOutsidePoints) {
  ScaleSpace space = PlaneScaleSpace(40, 0.0f, 2.0f);  // gradient straight down: pi/2
  float angles[4] = {-1, -1, -1, -1};
  ASSERT_EQ(ComputeOrientations(&space, PointAt(20.0f, 20.0f, 2.0f), angles), 1);
  EXPECT_NEAR(angles[0], kFeatureTwoPi / 4, kFeatureTwoPi / 36);  // within a bin
  EXPECT_EQ(space.gradientOctave, 0);

  // Near the border the window is clipped to the interior.
  EXPECT_EQ(ComputeOrientations(&space, PointAt(0.0f, 39.0f, 3.0f), angles), 1);

  // Outside the level, the levels with gradients, or the octaves: nothing.
  angles[0] = -1.0f;
  EXPECT_EQ(ComputeOrientations(&space, PointAt(40.0f, 20.0f, 2.0f), angles), 0);
  InterestPoint wrongLevel = PointAt(20.0f, 20.0f, 2.0f);
  wrongLevel.level = 1;
  EXPECT_EQ(ComputeOrientations(&space, wrongLevel, angles), 0);
  InterestPoint wrongOctave = PointAt(20.0f, 20.0f, 2.0f);
  wrongOctave.octave = 1;
  EXPECT_EQ(ComputeOrientations(&space, wrongOctave, angles), 0);
  EXPECT_EQ(angles[0], -1.0f);

  ScaleSpace flat = PlaneScaleSpace(40, 0.0f, 0.0f);
  EXPECT_EQ(ComputeOrientations(&flat, PointAt(20.0f, 20.0f, 2.0f), angles), 0);
}

}  // namespace
