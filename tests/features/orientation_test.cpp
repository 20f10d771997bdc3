#include "features/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/scale_space.h"

namespace {

float PeakAngle(int bin) {
  return static_cast<float>(static_cast<double>(kFeatureTwoPi) * (bin + 0.5) / 36);
}

TEST(PickOrientationPeaks, StrictPeaksInAscendingBinOrder) {
  {
    // Two equal neighbouring bins form the peak: neither is strictly
    // greater than the other, so there is no orientation.
    float h[36] = {};
    h[10] = 5.0f;
    h[11] = 5.0f;
    float angles[4];
    EXPECT_EQ(PickOrientationPeaks(h, angles), 0);
  }
  {
    // Symmetric neighbours: the angle is the bin centre.
    float h[36] = {};
    h[9] = 2.0f;
    h[10] = 5.0f;
    h[11] = 2.0f;
    float angles[4];
    ASSERT_EQ(PickOrientationPeaks(h, angles), 1);
    EXPECT_EQ(angles[0], PeakAngle(10));
  }
  {
    // A lopsided peak moves towards the larger neighbour by the parabola's
    // vertex: -0.5 * (4 - 2) / (4 + 2 - 10) = 0.25.
    float h[36] = {};
    h[19] = 2.0f;
    h[20] = 5.0f;
    h[21] = 4.0f;
    float angles[4];
    ASSERT_EQ(PickOrientationPeaks(h, angles), 1);
    EXPECT_EQ(angles[0], static_cast<float>(static_cast<double>(kFeatureTwoPi) * 20.75 / 36));
  }
  {
    // Five qualifying peaks: the first four in bin order are kept, the fifth
    // is ignored although it is the highest; bins at or below 0.8 of the
    // largest never count.
    float h[36] = {};
    const int bins[5] = {3, 9, 15, 21, 27};
    const float heights[5] = {9.0f, 8.5f, 9.5f, 8.1f, 10.0f};
    for (int i = 0; i < 5; ++i) h[bins[i]] = heights[i];
    h[33] = 8.0f;  // exactly 0.8 * 10 (below the float 0.8 widened): not a peak
    float angles[4];
    ASSERT_EQ(PickOrientationPeaks(h, angles), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(angles[i], PeakAngle(bins[i]));
    h[27] = 20.0f;  // now only the tallest one clears 0.8 of the largest
    ASSERT_EQ(PickOrientationPeaks(h, angles), 1);
    EXPECT_EQ(angles[0], PeakAngle(27));
  }
  {
    // Bin 0 compares with bin 35, and bin 35 with bin 0.
    float h[36] = {};
    h[0] = 5.0f;
    h[35] = 6.0f;
    h[34] = 1.0f;
    float angles[4];
    ASSERT_EQ(PickOrientationPeaks(h, angles), 1);
    EXPECT_GT(angles[0], PeakAngle(35) - 0.2f);
    EXPECT_LT(angles[0], kFeatureTwoPi);
    h[35] = 4.0f;
    ASSERT_EQ(PickOrientationPeaks(h, angles), 1);
    EXPECT_GT(angles[0], 0.0f);
    EXPECT_LT(angles[0], PeakAngle(0) + 0.2f);
  }
  {
    float h[36] = {};
    float angles[4];
    EXPECT_EQ(PickOrientationPeaks(h, angles), 0);  // all zero: nothing above 0.8 * 0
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
  ScaleSpace space = BuildScaleSpace(image.data(), size, size, 0.8f, 3.2f, 1, 1, 0, -1, 2);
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
  EXPECT_TRUE(space.scratchHoldsGradients);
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
