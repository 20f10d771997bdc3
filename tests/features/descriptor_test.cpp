#include "features/descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "features/scale_space.h"
#include "tests/support/test_images.h"

namespace {

TEST(NormalizeDescriptor, ZeroStaysZeroAndOneValueEndsJustBelowOne) {
  float zero[kDescriptorLength] = {};
  NormalizeDescriptor(zero);
  for (float v : zero) EXPECT_EQ(v, 0.0f);

  float one[kDescriptorLength] = {};
  one[77] = 3.5f;
  NormalizeDescriptor(one);
  // The clamp at 0.2 is undone by the second normalisation, up to the guard.
  EXPECT_EQ(one[77], 0.2f / (0.2f + 1.19209e-7f));
  EXPECT_LT(one[77], 1.0f);
  for (int i = 0; i < kDescriptorLength; ++i) {
    if (i != 77) {
      EXPECT_EQ(one[i], 0.0f);
    }
  }

  // Many values: unit length after the clamp, none above what the clamp allows.
  float spread[kDescriptorLength];
  for (int i = 0; i < kDescriptorLength; ++i)
    spread[i] = static_cast<float>(i % 7 == 0 ? 50 : i % 5);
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
  float values[kDescriptorLength] = {};
  values[0] = 0.25f;
  values[1] = 0.5f;
  values[2] = 1.0f / 512 - 1e-7f;
  values[3] = 1.0f / 512;
  values[4] = 0.2f / (0.2f + 1.19209e-7f);
  values[5] = 0.999f;
  std::int32_t out[kDescriptorLength];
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
    space.gradients[2 * (static_cast<size_t>(y) * size + x)] = modulus;
    space.gradients[2 * (static_cast<size_t>(y) * size + x) + 1] = angle;
  }
};

// One octave at the input size, levels -1 .. 2: gradients on level 0 only.
constexpr ScaleSpaceParameters kOneOctave{0.8f, 3.2f, 1, 1, 0, -1, 2};

HandField MakeField(int size) {
  std::vector<float> image(static_cast<size_t>(size) * size, 0.0f);
  HandField field{BuildScaleSpace(image.data(), size, size, kOneOctave), size};
  std::fill(field.space.gradients.get(),
            field.space.gradients.get() + 2 * static_cast<size_t>(size) * size, 0.0f);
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

std::vector<int> NonZero(const float values[kDescriptorLength]) {
  std::vector<int> indices;
  for (int i = 0; i < kDescriptorLength; ++i)
    if (values[i] != 0.0f) indices.push_back(i);
  return indices;
}

TEST(ComputeDescriptor, SampleAtThePointFillsTheFourCentreCells) {
  // ex = ey = 0 and the gradient along the orientation (t = 0): half a cell
  // from each of the four central cells, orientation bin 0.
  HandField field = MakeField(41);
  const float theta = 1.0f;
  field.Set(20, 20, 3.0f, theta);
  float values[kDescriptorLength];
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
  float values[kDescriptorLength];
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

// The descriptor written out plainly: every sample of the clipped square
// window goes through the full weighting, whether or not it can reach a cell.
void PlainDescriptor(ScaleSpace* space, InterestPoint point, float theta,
                     float values[kDescriptorLength]) {
  const int w = OctaveWidth(*space, 0), h = OctaveHeight(*space, 0);
  const float x = point.columnPosition, y = point.rowPosition, sigma = point.scale;
  const int xi = static_cast<int>(x + 0.5), yi = static_cast<int>(y + 0.5);
  const float st = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float ct = static_cast<float>(std::cos(static_cast<double>(theta)));
  const float c = 3 * sigma;
  const int radius = static_cast<int>(std::floor(std::sqrt(2.0) * c * (4 + 1) / 2 + 0.5));
  EnsureGradients(space, 0);
  const float* field = GradientLevel(*space, 0);
  std::fill(values, values + kDescriptorLength, 0.0f);
  for (int dy = std::max(-radius, 1 - yi); dy <= std::min(radius, h - 2 - yi); ++dy)
    for (int dx = std::max(-radius, 1 - xi); dx <= std::min(radius, w - 2 - xi); ++dx) {
      const size_t pair = static_cast<size_t>(yi + dy) * w + (xi + dx);
      const float modulus = field[2 * pair], angle = field[2 * pair + 1];
      float t = std::fmod(theta - angle, kFeatureTwoPi);
      if (t < 0) t += kFeatureTwoPi;
      const float ex = static_cast<float>(xi + dx) - x, ey = static_cast<float>(yi + dy) - y;
      const float u = (ct * ex + st * ey) / c, v = (-st * ex + ct * ey) / c;
      const float nt = 8 * t / kFeatureTwoPi;
      const float g = static_cast<float>(std::exp(static_cast<double>(-(u * u + v * v) / 8)));
      const int bu = static_cast<int>(std::floor(u - 0.5));
      const int bv = static_cast<int>(std::floor(v - 0.5));
      const int bt = static_cast<int>(std::floor(nt));
      const float fu = static_cast<float>(u - (bu + 0.5)), fv = static_cast<float>(v - (bv + 0.5));
      const float ft = nt - static_cast<float>(bt);
      for (int du = 0; du <= 1; ++du)
        for (int dv = 0; dv <= 1; ++dv)
          for (int dt = 0; dt <= 1; ++dt) {
            if (bu + du < -2 || bu + du >= 2 || bv + dv < -2 || bv + dv >= 2) continue;
            values[(bv + dv + 2) * 32 + (bu + du + 2) * 8 + (bt + dt) % 8] +=
                g * modulus * std::fabs(1 - du - fu) * std::fabs(1 - dv - fv) *
                std::fabs(1 - dt - ft);
          }
    }
  NormalizeDescriptor(values);
}

TEST(ComputeDescriptor, SameBitsAsThePlainWindowLoop) {
  // The samples that cannot reach the grid are passed over without being
  // weighted, and the others are weighed four at a time before their
  // contributions are added; the result must not change by a single bit.
  // Random levels (noise, a flat grey, a smooth wave whose neighbouring
  // samples share their bins), positions (borders included), scales and
  // orientations, with the quarter turns where one rotated axis runs along
  // the rows.
  Lcg rng{2024};
  auto random = [&rng]() { return rng.FineUnit(); };
  int checked = 0;
  for (int trial = 0; trial < 18; ++trial) {
    const int size = 40 + static_cast<int>(random() * 100);
    std::vector<float> image(static_cast<size_t>(size) * size, 0.0f);
    ScaleSpace space = BuildScaleSpace(image.data(), size, size, kOneOctave);
    float* level = ScaleSpaceLevel(space, 0, 0);
    const float period = 8 + random() * 40;
    for (int i = 0; i < size * size; ++i) {
      const int col = i % size, row = i / size;
      level[i] = trial % 3 == 0   ? random() * 255.0f
                 : trial % 3 == 1 ? 117.0f
                                  : 128 + 100 * std::sin((col + 0.7f * row) / period);
    }
    for (int k = 0; k < 10; ++k) {
      InterestPoint point{};
      const bool border = k % 3 == 2;
      point.columnPosition = border ? (random() < 0.5f ? random() * 3 : size - 1 - random() * 3)
                                    : random() * (size - 1);
      point.rowPosition = random() * (size - 1);
      point.scale = 1.6f + random() * 7.5f;
      const float theta = k < 4 ? k * kFeatureTwoPi / 4 : random() * kFeatureTwoPi;
      float fast[kDescriptorLength], plain[kDescriptorLength];
      ComputeDescriptor(&space, point, theta, fast);
      PlainDescriptor(&space, point, theta, plain);
      std::uint32_t fastBits[kDescriptorLength], plainBits[kDescriptorLength];
      std::memcpy(fastBits, fast, sizeof fast);
      std::memcpy(plainBits, plain, sizeof plain);
      for (int i = 0; i < kDescriptorLength; ++i)
        ASSERT_EQ(fastBits[i], plainBits[i])
            << "trial " << trial << " point " << k << " value " << i;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 180);
}

TEST(ComputeDescriptor, LeavesValuesAloneForPointsOutside) {
  HandField field = MakeField(21);
  float values[kDescriptorLength];
  for (float& v : values) v = 7.0f;
  InterestPoint outside = PointAt(21, 5, 2.0f);
  ComputeDescriptor(&field.space, outside, 0.5f, values);
  InterestPoint badOctave = PointAt(5, 5, 2.0f);
  badOctave.octave = 3;
  ComputeDescriptor(&field.space, badOctave, 0.5f, values);
  for (float v : values) EXPECT_EQ(v, 7.0f);
}

}  // namespace
