#include "features/scale_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "features/extraction_parameters.h"
#include "platform/wide_lanes.h"
#include "tests/support/baseline_lanes.h"
#include "tests/support/test_images.h"

namespace {

// The system's parameters on a width x height image.
ScaleSpace SystemScaleSpace(const std::vector<float>& image, int width, int height,
                            int octaveCount) {
  ScaleSpaceParameters parameters = ExtractionSpaceParameters(width, height);
  parameters.octaveCount = octaveCount;
  return BuildScaleSpace(image.data(), width, height, parameters);
}

// Straightforward convolution, one output at a time in tap order.
std::vector<float> NaiveConvolveRowsTransposed(const std::vector<float>& input,
                                               const float* kernel, int rowLength,
                                               int rowCount, int halfWidth) {
  std::vector<float> out(input.size());
  for (int r = 0; r < rowCount; ++r)
    for (int x = 0; x < rowLength; ++x) {
      float acc = 0.0f;
      for (int i = 0; i <= 2 * halfWidth; ++i) {
        int j = x - halfWidth + i;
        j = j < 0 ? 0 : j > rowLength - 1 ? rowLength - 1 : j;
        acc += kernel[i] * input[static_cast<size_t>(r) * rowLength + j];
      }
      out[static_cast<size_t>(x) * rowCount + r] = acc;
    }
  return out;
}

TEST(UpsampleRowsTransposed, DoublesRowsIntoColumns) {
  {
    const float in[1] = {7.0f};
    float out[2] = {0, 0};
    UpsampleRowsTransposed(out, in, 1, 1);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[1], 7.0f);
  }
  {
    const float in[2] = {1.0f, 4.0f};
    float out[4] = {};
    UpsampleRowsTransposed(out, in, 2, 1);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], 4.0f);
    EXPECT_EQ(out[3], 4.0f);
  }
  {
    // Two passes double a 2 x 2 image: rows first, then columns.
    const float a = 1, b = 5, c = 10, d = 30;
    const float in[4] = {a, b, c, d};
    float mid[8], out[16];
    UpsampleRowsTransposed(mid, in, 2, 2);
    UpsampleRowsTransposed(out, mid, 2, 4);
    const float p = (a + b) / 2, u = (c + d) / 2, r = (a + c) / 2, t = (b + d) / 2,
                q = (p + u) / 2;
    const float expected[16] = {a, p, b, b, r, q, t, t, c, u, d, d, c, u, d, d};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << "sample " << i;
  }
}

TEST(Subsample, KeepsEveryStepthSampleFromTheOrigin) {
  float image[5 * 3];
  for (int i = 0; i < 15; ++i) image[i] = static_cast<float>(i);
  float small[2];
  Subsample(small, image, 5, 3, 2);  // 2 x 1: samples 0 and 2 of row 0
  EXPECT_EQ(small[0], 0.0f);
  EXPECT_EQ(small[1], 2.0f);
  float copy[15];
  Subsample(copy, image, 5, 3, 1);  // step 1 copies
  EXPECT_EQ(copy[14], 14.0f);
}

TEST(GaussianKernel, SystemSmoothingStepsUse25_47_91Taps) {
  // The three increments of every octave: k^s * d for s = 0, 1, 2.
  const float k = 2.0f;
  const float d = ExtractionBaseSigma() * std::sqrt(1.0f - 1.0f / (k * k));
  const int expectedTaps[3] = {25, 47, 91};
  for (int s = 0; s < 3; ++s) {
    float kernel[kGaussianKernelCapacity];
    const float sigma = std::pow(k, static_cast<float>(s)) * d;
    const int w = GaussianKernel(sigma, kernel);
    EXPECT_EQ(2 * w + 1, expectedTaps[s]) << "sigma " << sigma;
    float sum = 0.0f;
    for (int i = 0; i <= 2 * w; ++i) sum += kernel[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    for (int i = 0; i < w; ++i) EXPECT_EQ(kernel[i], kernel[2 * w - i]);
    EXPECT_GT(kernel[w], kernel[w - 1]);
  }
}

TEST(GaussianKernel, NeverExceeds1023Taps) {
  struct Case {
    float sigma;
    int halfWidth;
  };
  const Case cases[] = {
      {127.7f, 511},   // 4 sigma = 510.8 -> 511: exactly 1023 taps
      {127.9f, 256},   // 511.6 -> 512 would be 1025 taps: halved
      {1000.0f, 500},  // 4000 -> 2000 -> 1000 -> 500
      {0.0f, 0},       // no blur: the identity
  };
  for (const Case& c : cases) {
    float kernel[kGaussianKernelCapacity];
    const int w = GaussianKernel(c.sigma, kernel);
    EXPECT_EQ(w, c.halfWidth) << "sigma " << c.sigma;
    EXPECT_LE(2 * w + 1, 1023);
    float sum = 0.0f;
    for (int i = 0; i <= 2 * w; ++i) sum += kernel[i];
    EXPECT_NEAR(sum, 1.0f, 1e-4f);
  }
}

TEST(ConvolveRowsTransposed, MatchesTheDirectSumBitForBit) {
  float kernel[kGaussianKernelCapacity];
  const int halfWidth = GaussianKernel(2.7712812f, kernel);  // 25 taps
  std::uint32_t state = 12345;
  for (int rowLength : {1, 2, 13, 25, 26, 200}) {
    const int rowCount = 3;
    std::vector<float> input(static_cast<size_t>(rowLength) * rowCount);
    for (float& v : input) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 65536.0f;
    }
    std::vector<float> out(input.size());
    ConvolveRowsTransposed(out.data(), input.data(), kernel, rowLength, rowCount, halfWidth);
    const std::vector<float> expected =
        NaiveConvolveRowsTransposed(input, kernel, rowLength, rowCount, halfWidth);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], expected[i]) << "row length " << rowLength << " index " << i;
  }
}

// Rows and kernels that reach every kind of block: half-widths of 0 to
// 45 (the system's largest kernel has 91 taps), rows shorter than a block
// or a window, rows around one and two blocks past the window, odd lengths;
// row counts around one and two groups of four. The taps are not symmetric
// and the samples span several magnitudes, so that a tap or a sum out of
// order changes bits.
struct ConvolveCase {
  int halfWidth, rowLength, rowCount;
};

std::vector<ConvolveCase> ConvolveCases() {
  std::vector<ConvolveCase> cases;
  for (int halfWidth : {0, 1, 7, 12, 23, 45}) {
    const int w = 2 * halfWidth;
    for (int rowLength : {1, 5, 15, 16, 17, w + 15, w + 16, w + 17, w + 32, w + 33, w + 47, 263})
      for (int rowCount : {1, 2, 3, 4, 5, 7, 8, 9}) cases.push_back({halfWidth, rowLength, rowCount});
  }
  return cases;
}

// The output's bits for one case, on the lanes SetWideLanesForTests leaves.
std::vector<std::uint32_t> ConvolvedBits(const ConvolveCase& c, std::vector<float>* direct) {
  std::uint32_t state = static_cast<std::uint32_t>(c.halfWidth * 7919 + c.rowLength * 31 + c.rowCount);
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  float kernel[kGaussianKernelCapacity];
  for (int i = 0; i <= 2 * c.halfWidth; ++i) kernel[i] = static_cast<float>(next() % 9973 + 1) / 10007.0f;
  std::vector<float> input(static_cast<size_t>(c.rowLength) * c.rowCount);
  for (float& v : input)
    v = static_cast<float>(static_cast<int>(next() % 2000001) - 1000000) /
        static_cast<float>(1 << (next() % 16));
  std::vector<float> out(input.size());
  ConvolveRowsTransposed(out.data(), input.data(), kernel, c.rowLength, c.rowCount, c.halfWidth);
  *direct = NaiveConvolveRowsTransposed(input, kernel, c.rowLength, c.rowCount, c.halfWidth);
  std::vector<std::uint32_t> bits(out.size());
  std::memcpy(bits.data(), out.data(), out.size() * sizeof(float));
  return bits;
}

std::vector<std::uint32_t> BitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

TEST(ConvolveRowsTransposed, BaselineLanesGiveTheDirectSumBitForBit) {
  const BaselineLanes baseline;
  for (const ConvolveCase& c : ConvolveCases()) {
    std::vector<float> direct;
    const std::vector<std::uint32_t> bits = ConvolvedBits(c, &direct);
    ASSERT_EQ(bits, BitsOf(direct)) << "half-width " << c.halfWidth << ", " << c.rowCount
                                    << " rows of " << c.rowLength;
  }
}

TEST(ConvolveRowsTransposed, WideLanesGiveTheBaselineBitsBitForBit) {
  if (!AvxLanes()) GTEST_SKIP() << "no AVX on this processor or build: the wide lanes are not used";
  for (const ConvolveCase& c : ConvolveCases()) {
    std::vector<float> direct;
    const std::vector<std::uint32_t> wide = ConvolvedBits(c, &direct);
    std::vector<std::uint32_t> narrow;
    {
      const BaselineLanes baseline;
      narrow = ConvolvedBits(c, &direct);
    }
    ASSERT_EQ(wide, narrow) << "half-width " << c.halfWidth << ", " << c.rowCount << " rows of "
                            << c.rowLength;
    ASSERT_EQ(wide, BitsOf(direct)) << "half-width " << c.halfWidth << ", " << c.rowCount
                                    << " rows of " << c.rowLength;
  }
}

TEST(BuildScaleSpace, FirstLevelIsTheDoubledImageAndOctavesHalve) {
  const RgbImage picture = TexturedImage(101, 75, 3);
  const std::vector<float> gray = GrayOf(picture);
  ScaleSpace space = SystemScaleSpace(gray, 101, 75, 3);
  ASSERT_EQ(space.octaveCount, 3);
  EXPECT_EQ(space.gradientOctave, kNoGradientOctave);
  EXPECT_EQ(OctaveWidth(space, -1), 202);
  EXPECT_EQ(OctaveHeight(space, -1), 150);
  EXPECT_EQ(OctaveWidth(space, 0), 101);
  EXPECT_EQ(OctaveHeight(space, 0), 75);
  EXPECT_EQ(OctaveWidth(space, 1), 50);
  EXPECT_EQ(OctaveHeight(space, 1), 37);

  // Level -1 of octave -1 is the doubled image itself (no pre-smoothing).
  std::vector<float> mid(static_cast<size_t>(2) * 101 * 75), doubled(4 * 101 * 75);
  UpsampleRowsTransposed(mid.data(), gray.data(), 101, 75);
  UpsampleRowsTransposed(doubled.data(), mid.data(), 75, 202);
  const float* seed = ScaleSpaceLevel(space, -1, -1);
  for (size_t i = 0; i < doubled.size(); ++i) ASSERT_EQ(seed[i], doubled[i]) << i;
  // Even samples of the doubled image are the input pixels.
  EXPECT_EQ(seed[(2 * 10) * 202 + 2 * 7], gray[10 * 101 + 7]);

  // Level -1 of octave 1 is level 0 of octave 0 taken every second sample,
  // and each level is the one below blurred once more.
  const float* source = ScaleSpaceLevel(space, 0, 0);
  const float* level = ScaleSpaceLevel(space, 1, -1);
  for (int y = 0; y < 37; ++y)
    for (int x = 0; x < 50; ++x) ASSERT_EQ(level[y * 50 + x], source[2 * y * 101 + 2 * x]);
  std::vector<float> scratch(101 * 75), blurred(101 * 75);
  SmoothGaussian(blurred.data(), ScaleSpaceLevel(space, 0, 0), 101, 75, 2 * 2.7712812f,
                 scratch.data());
  const float* level1 = ScaleSpaceLevel(space, 0, 1);
  for (size_t i = 0; i < blurred.size(); ++i) ASSERT_EQ(level1[i], blurred[i]) << i;

  ReleaseScaleSpace(&space);
  EXPECT_EQ(space.scratch, nullptr);
  EXPECT_EQ(space.gradients, nullptr);
  EXPECT_EQ(space.octaves[0], nullptr);
}

TEST(BuildScaleSpace, ConstantImageStaysConstant) {
  const std::vector<float> flat(37 * 29, 117.25f);
  ScaleSpace space = SystemScaleSpace(flat, 37, 29, 2);
  for (int o = -1; o <= 0; ++o) {
    const size_t n = static_cast<size_t>(OctaveWidth(space, o)) * OctaveHeight(space, o);
    for (int s = -1; s <= 2; ++s) {
      const float* level = ScaleSpaceLevel(space, o, s);
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(level[i], 117.25f, 117.25f * 1e-5f);
    }
  }
}

TEST(BuildScaleSpace, ReducesOctaveCountTo32) {
  const std::vector<float> image(8 * 8, 1.0f);
  ScaleSpace space = SystemScaleSpace(image, 8, 8, 40);
  EXPECT_EQ(space.octaveCount, 32);
  EXPECT_EQ(OctaveWidth(space, 30), 0);
  EXPECT_TRUE(DetectInterestPoints(&space, 0.05, 10).empty());  // empty octaves are harmless
}

TEST(BuildScaleSpace, RefusesBuffersBeyond32BitsBeforeReadingTheImage) {
  // The doubled octave of 40000 x 40000 needs far more than 4 GiB; the image
  // pointer is never touched because the buffers come first.
  const ScaleSpaceParameters doubled{0.8f, 3.2f, 1, 1, -1, -1, 2};
  EXPECT_THROW(BuildScaleSpace(nullptr, 40000, 40000, doubled), std::bad_alloc);
  // A side whose doubling overflows 32-bit integers.
  EXPECT_THROW(BuildScaleSpace(nullptr, 2000000000, 3, doubled), std::bad_alloc);
}

// The remainder without the library call gives fmodf's bits: on every float
// of [2*pi, 4*pi) (where it subtracts), on the floats around the limits of
// each case, and on a spread of bit patterns of every magnitude and sign.
TEST(RemainderOfTwoPi, SameBitsAsFmodf) {
  auto bits = [](float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  auto check = [&](float v) {
    const float want = std::fmod(v, kFeatureTwoPi);
    const float got = RemainderOfTwoPi(v);
    if (std::isnan(want)) return std::isnan(got);
    return bits(want) == bits(got);
  };
  int wrong = 0;
  // Positive floats follow the order of their bit patterns.
  for (std::uint32_t u = bits(kFeatureTwoPi); u < bits(2 * kFeatureTwoPi); ++u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    if (!check(v)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "floats of [2*pi, 4*pi)";
  const float limits[] = {0.0f, kFeatureTwoPi, 2 * kFeatureTwoPi, 3 * kFeatureTwoPi};
  for (float limit : limits)
    for (float sign : {1.0f, -1.0f}) {
      float v = sign * limit;
      for (int k = 0; k < 64; ++k) v = std::nextafter(v, -1000.0f);
      for (int k = 0; k < 128; ++k, v = std::nextafter(v, 1000.0f))
        EXPECT_TRUE(check(v)) << v;
    }
  Lcg lcg{77};
  for (int k = 0; k < 1000000; ++k) {
    const std::uint32_t u = (lcg.Next() << 8) ^ lcg.Next();
    float v;
    std::memcpy(&v, &u, sizeof v);
    if (!check(v)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "bit patterns";
  for (float v : {INFINITY, -INFINITY, NAN, -0.0f}) EXPECT_TRUE(check(v)) << v;
}

TEST(EnsureGradients, CentralDifferencesModulusAndAngle) {
  // A plane rising along x and falling along y: every interior gradient is
  // (gx, gy) = (3, -4) in octave 0 (the first level is copied unchanged).
  const int w = 6, h = 5;
  std::vector<float> image(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image[y * w + x] = 100.0f + 3 * x - 4 * y;
  ScaleSpace space = BuildScaleSpace(image.data(), w, h, {0.0f, 3.2f, 1, 1, 0, -1, 2});
  // Overwrite level 0 with the plane itself so the values are exact.
  float* level = ScaleSpaceLevel(space, 0, 0);
  for (int i = 0; i < w * h; ++i) level[i] = image[i];
  EnsureGradients(&space, 0);
  EXPECT_EQ(space.gradientOctave, 0);
  const float* field = GradientLevel(space, 0);
  const float expectedAngle =
      std::fmod(static_cast<float>(std::atan2(-4.0, 3.0) + kFeatureTwoPi), kFeatureTwoPi);
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      EXPECT_EQ(field[2 * (y * w + x)], 5.0f);
      EXPECT_EQ(field[2 * (y * w + x) + 1], expectedAngle);
      EXPECT_GE(expectedAngle, 0.0f);
      EXPECT_LT(expectedAngle, kFeatureTwoPi);
    }
}

TEST(EnsureGradients, OneOctaveAtATimeKeptThroughDetection) {
  // Two octaves of a textured picture; a mark in the field shows whether it
  // was computed again.
  const int w = 48, h = 40;
  const std::vector<float> gray = GrayOf(TexturedImage(w, h, 4));
  ScaleSpace space = BuildScaleSpace(gray.data(), w, h, {0.8f, 3.2f, 2, 1, 0, -1, 2});
  const std::size_t marked = 2 * (2 * w + 2);
  EnsureGradients(&space, 0);
  const float modulus = space.gradients[marked];
  space.gradients[marked] = -1.0f;
  EnsureGradients(&space, 0);  // the same octave: kept
  EXPECT_EQ(space.gradients[marked], -1.0f);
  // Detection writes its DoG images into the scratch buffer, not into the
  // field.
  DetectInterestPoints(&space, 0.05, 10);
  EXPECT_EQ(space.gradientOctave, 0);
  EXPECT_EQ(space.gradients[marked], -1.0f);
  EnsureGradients(&space, 7);  // outside the scale space: nothing happens
  EXPECT_EQ(space.gradientOctave, 0);
  // Another octave replaces the field, and coming back computes it again.
  EnsureGradients(&space, 1);
  EXPECT_EQ(space.gradientOctave, 1);
  EnsureGradients(&space, 0);
  EXPECT_EQ(space.gradients[marked], modulus);
}

}  // namespace
