/*
 * Checks the public extraction call from outside, by properties a result must have rather than by
 * comparison with a second implementation. Generated pictures go through Extract, and the returned
 * records are examined for count, value ranges, the order of orientations at one point and
 * repeatability. A picture and its quarter turn are then matched by position, scale and descriptor
 * distance. The octave count and base smoothing are checked against fixed values, and an oversized
 * request has to be refused.
 */
#include "features/extract_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "features/extraction_parameters.h"
#include "features/scale_space.h"
#include "tests/support/test_images.h"

namespace {

FeatureSet Extract(const std::vector<float>& gray, int width, int height) {
  return ExtractFeatures(gray.data(), width, height);
}

double DescriptorDistance(const Feature& a, const Feature& b) {
  double sum = 0.0;
  for (int i = 0; i < kDescriptorLength; ++i) {
    const double d = a.descriptor[i] - b.descriptor[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

TEST(ExtractionOctaveCount, FromTheShorterSide) {
  struct Case {
    int width, height, octaves;
  };
  // The expected counts follow floor(log2(shorter side)) - 2, but at least 1: a side of 375 gives
  // 8 - 2 = 6, and 15 gives 3 - 2 = 1.
  const Case cases[] = {
      {500, 375, 6}, {16, 16, 2}, {15, 100, 1}, {100, 15, 1}, {1, 1, 1},
      {512, 512, 7}, {511, 600, 6}, {32, 1000, 3}, {4096, 4096, 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractionOctaveCount(c.width, c.height), c.octaves) << c.width << "x" << c.height;
  EXPECT_EQ(ExtractionBaseSigma(), 3.2f);
}

TEST(ExtractFeatures, TinyAndUniformImagesGiveNoFeatures) {
  struct Case {
    int width, height;
  };
  // One pixel, one row or column, and sizes whose doubled octave has little
  // or no interior.
  const Case cases[] = {{1, 1}, {1, 7}, {9, 1}, {2, 2}, {3, 1}, {2, 40}};
  for (const Case& c : cases) {
    std::vector<float> image(static_cast<size_t>(c.width) * c.height);
    // Multiplying by 97 modulo 256 scatters the values, so the missing features come from the size
    // and not from a flat picture.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>((i * 97) % 256);
    FeatureSet e = Extract(image, c.width, c.height);
    EXPECT_EQ(e.count, 0) << c.width << "x" << c.height;
    EXPECT_NE(e.features, nullptr);
  }
  const std::vector<float> flat(64 * 48, 128.0f);
  FeatureSet e = Extract(flat, 64, 48);
  EXPECT_EQ(e.count, 0);
  EXPECT_NE(e.features, nullptr);
}

TEST(ExtractFeatures, RecordsOfATexturedPicture) {
  const RgbImage picture = TexturedImage(160, 120, 11);
  const std::vector<float> gray = GrayOf(picture);
  FeatureSet e = Extract(gray, 160, 120);
  ASSERT_GT(e.count, 50);
  int multiples = 0;
  for (int i = 0; i < e.count; ++i) {
    const Feature& f = e.features[i];
    EXPECT_GE(f.x, 0.0f);
    EXPECT_LE(f.x, 159.5f);  // the doubled octave reaches half a pixel further
    EXPECT_GE(f.y, 0.0f);
    EXPECT_LE(f.y, 119.5f);
    EXPECT_GE(f.scale, 0.8f);  // 3.2 * 2^(-1 + s'), s' >= -1
    EXPECT_GT(f.orientation, 0.0f);
    EXPECT_LT(f.orientation, kFeatureTwoPi);
    int nonZero = 0;
    for (std::int32_t v : f.descriptor) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 511);
      nonZero += v != 0;
    }
    EXPECT_GT(nonZero, 0);
    // Orientations of one point are adjacent, ascending, with one position.
    if (i > 0 && f.x == e.features[i - 1].x && f.y == e.features[i - 1].y) {
      ++multiples;
      EXPECT_EQ(f.scale, e.features[i - 1].scale);
      EXPECT_GT(f.orientation, e.features[i - 1].orientation);
    }
  }
  EXPECT_GT(multiples, 0);
  // Scales grow with the octave: the first record has one of the finest.
  float smallest = e.features[0].scale;
  for (int i = 0; i < e.count; ++i) smallest = std::min(smallest, e.features[i].scale);
  EXPECT_LT(e.features[0].scale, 2 * smallest);

  // The same input gives the same output.
  FeatureSet again = Extract(gray, 160, 120);
  ASSERT_EQ(again.count, e.count);
  for (int i = 0; i < e.count; ++i)
    ASSERT_EQ(std::memcmp(&again.features[i], &e.features[i], sizeof(Feature)), 0);
}

TEST(ExtractFeatures, InvariantUnderAQuarterTurn) {
  // The picture turned 90 degrees clockwise, pixel for pixel:
  // turned(x', y') = picture(y', H - 1 - x'), so (x, y) goes to (H - 1 - y, x).
  const int w = 320, h = 240;
  const RgbImage picture = TexturedImage(w, h, 5);
  const std::vector<float> gray = GrayOf(picture);
  std::vector<float> turned(gray.size());
  // turned is h wide and w high, so the loop bounds and the row stride are swapped against the
  // original.
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < h; ++x) turned[static_cast<size_t>(y) * h + x] = gray[(h - 1 - x) * w + y];
  FeatureSet a = Extract(gray, w, h);
  FeatureSet b = Extract(turned, h, w);
  ASSERT_GT(a.count, 200);
  ASSERT_GT(b.count, 200);

  int partnered = 0, close = 0;
  double partnerDistance = 0.0;
  for (int i = 0; i < a.count; ++i) {
    const Feature& fa = a.features[i];
    // A feature at (10, 20) is looked for at (239 - 20, 10) = (219, 10).
    const float tx = (h - 1) - fa.y, ty = fa.x;
    double best = 1e30;
    for (int j = 0; j < b.count; ++j) {
      const Feature& fb = b.features[j];
      // The match allows a tolerance because doubling is not symmetric: original pixels land on
      // even positions and the last one is repeated, so a turn shifts the fine grid.
      if (std::fabs(fb.x - tx) > 1.0f || std::fabs(fb.y - ty) > 1.0f) continue;
      if (std::fabs(fb.scale / fa.scale - 1.0f) > 0.1f) continue;
      // One position can carry several orientations, so the nearest descriptor among the
      // candidates counts.
      best = std::min(best, DescriptorDistance(fa, fb));
    }
    if (best < 1e30) {
      ++partnered;
      partnerDistance += best;
      close += best < 100.0;
    }
  }
  // Unrelated pairs for comparison.
  double randomDistance = 0.0;
  int randomPairs = 0;
  for (int i = 0; i < a.count; i += 3) {
    // The multiplication spreads the partners over b, with the same pairs on every run.
    randomDistance += DescriptorDistance(a.features[i], b.features[(i * 7919) % b.count]);
    ++randomPairs;
  }
  randomDistance /= randomPairs;
  // Without a partner the divisor becomes 1, and the share tests below report the failure.
  partnerDistance /= std::max(1, partnered);
  EXPECT_GT(partnered, a.count * 9 / 10) << partnered << " of " << a.count;
  EXPECT_GT(close, a.count * 9 / 10) << close << " of " << a.count;
  EXPECT_LT(partnerDistance, randomDistance / 20)
      << "partners " << partnerDistance << " random " << randomDistance;
}

TEST(ExtractFeatures, RefusesSizesBeyond32BitsBeforeReadingTheImage) {
  // 60000 x 60000 is 3.6e9 samples, more than a signed 32-bit integer can count. With a null
  // image, a read before the refusal would not end in the expected exception.
  EXPECT_THROW(ExtractFeatures(nullptr, 60000, 60000), std::bad_alloc);
}

}  // namespace
