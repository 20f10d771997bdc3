#include "features/descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "features/scale_space.h"

namespace {

TEST(NormalizeDescriptor, ZeroStaysZeroAndOneValueEndsJustBelowOne) {
  float zero[128] = {};
  NormalizeDescriptor(zero);
  for (float v : zero) EXPECT_EQ(v, 0.0f);

  float one[128] = {};
  one[77] = 3.5f;
  NormalizeDescriptor(one);
  // The clamp at 0.2 is undone by the second normalisation, up to the guard.
  EXPECT_EQ(one[77], 0.2f / (0.2f + 1.19209e-7f));
  EXPECT_LT(one[77], 1.0f);
  for (int i = 0; i < 128; ++i) {
    if (i != 77) {
      EXPECT_EQ(one[i], 0.0f);
    }
  }

  // Many values: unit length after the clamp, none above what the clamp allows.
  float spread[128];
  for (int i = 0; i < 128; ++i) spread[i] = static_cast<float>(i % 7 == 0 ? 50 : i % 5);
  NormalizeDescriptor(spread);
  float squares = 0.0f, largest = 0.0f;
  for (float v : spread) {
    squares += v * v;
    largest = std::max(largest, v);
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
  }
  EXPECT_NEAR(squares, 1.0f, 1e-5f);
  EXPECT_LT(largest, 0.5f);
}

TEST(EncodeDescriptor, TimesFiveHundredTwelveTruncated) {
  float values[128] = {};
  values[0] = 0.25f;
  values[1] = 0.5f;
  values[2] = 1.0f / 512 - 1e-7f;
  values[3] = 1.0f / 512;
  values[4] = 0.2f / (0.2f + 1.19209e-7f);
  values[5] = 0.999f;
  std::int32_t out[128];
  EncodeDescriptor(values, out);
  EXPECT_EQ(out[0], 128);
  EXPECT_EQ(out[1], 256);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[4], 511);
  EXPECT_EQ(out[5], 511);
  EXPECT_EQ(out[6], 0);
}

// One octave (0) of size x size whose gradient field is set by hand: every
// sample has modulus 0 except those given.
struct HandField {
  ScaleSpace space;
  int size;
  void Set(int x, int y, float modulus, float angle) {
    space.scratch[2 * (static_cast<size_t>(y) * size + x)] = modulus;
    space.scratch[2 * (static_cast<size_t>(y) * size + x) + 1] = angle;
  }
};

HandField MakeField(int size) {
  std::vector<float> image(static_cast<size_t>(size) * size, 0.0f);
  HandField field{BuildScaleSpace(image.data(), size, size, 0.8f, 3.2f, 1, 1, 0, -1, 2), size};
  for (size_t i = 0; i < static_cast<size_t>(size) * size; ++i) {
    field.space.scratch[2 * i] = 0.0f;
    field.space.scratch[2 * i + 1] = 0.0f;
  }
  field.space.scratchHoldsGradients = true;
  field.space.gradientOctave = 0;
  return field;
}

InterestPoint PointAt(int x, int y, float scale) {
  InterestPoint p{};
  p.column = x;
  p.row = y;
  p.columnPosition = static_cast<float>(x);
  p.rowPosition = static_cast<float>(y);
  p.scale = scale;
  p.level = 0;
  p.octave = 0;
  return p;
}

std::vector<int> NonZero(const float values[128]) {
  std::vector<int> indices;
  for (int i = 0; i < 128; ++i)
    if (values[i] != 0.0f) indices.push_back(i);
  return indices;
}

TEST(ComputeDescriptor, SampleAtThePointFillsTheFourCentreCells) {
  // ex = ey = 0 and the gradient along the orientation (t = 0): half a cell
  // from each of the four central cells, orientation bin 0.
  HandField field = MakeField(41);
  const float theta = 1.0f;
  field.Set(20, 20, 3.0f, theta);
  float values[128];
  ComputeDescriptor(&field.space, PointAt(20, 20, 2.0f), theta, values);
  const std::vector<int> expected = {1 * 32 + 1 * 8, 1 * 32 + 2 * 8, 2 * 32 + 1 * 8,
                                     2 * 32 + 2 * 8};
  EXPECT_EQ(NonZero(values), expected);
  for (int i : expected) EXPECT_NEAR(values[i], 0.5f, 1e-6f);
}

TEST(ComputeDescriptor, CellsFollowTheOrientation) {
  // theta = pi/2 turns the frame: a sample one cell (3 sigma) below the point
  // lies one cell along u, the column-cell axis. Its gradient angle 0 gives
  // the relative angle pi/2: orientation bin 2.
  HandField field = MakeField(41);
  const float sigma = 2.0f;  // cell width 6
  const float theta = kFeatureTwoPi / 4;
  field.Set(20, 26, 1.0f, 0.0f);
  float values[128];
  ComputeDescriptor(&field.space, PointAt(20, 20, sigma), theta, values);
  // u = 1: column cells 0 and 1 of the centre (indices 2, 3); v = 0: row
  // cells 1 and 2.
  const std::vector<int> expected = {1 * 32 + 2 * 8 + 2, 1 * 32 + 3 * 8 + 2, 2 * 32 + 2 * 8 + 2,
                                     2 * 32 + 3 * 8 + 2};
  EXPECT_EQ(NonZero(values), expected);

  // A sample beyond the grid by more than half a cell contributes nothing.
  HandField far = MakeField(61);
  far.Set(30 + 16, 30, 1.0f, 0.5f);  // u = 16 / 6 > 2.5 cells
  ComputeDescriptor(&far.space, PointAt(30, 30, sigma), 0.0f, values);
  EXPECT_TRUE(NonZero(values).empty());
  // Within half a cell of the edge: only the outer column cell (index 3).
  HandField edge = MakeField(61);
  edge.Set(30 + 13, 30, 1.0f, 0.5f);  // u = 13 / 6 = 2.17
  ComputeDescriptor(&edge.space, PointAt(30, 30, sigma), 0.0f, values);
  for (int i : NonZero(values)) EXPECT_EQ((i / 8) % 4, 3) << i;
  EXPECT_FALSE(NonZero(values).empty());
}

TEST(ComputeDescriptor, LeavesValuesAloneForPointsOutside) {
  HandField field = MakeField(21);
  float values[128];
  for (float& v : values) v = 7.0f;
  InterestPoint outside = PointAt(21, 5, 2.0f);
  ComputeDescriptor(&field.space, outside, 0.5f, values);
  InterestPoint badOctave = PointAt(5, 5, 2.0f);
  badOctave.octave = 3;
  ComputeDescriptor(&field.space, badOctave, 0.5f, values);
  for (float v : values) EXPECT_EQ(v, 7.0f);
}

}  // namespace
