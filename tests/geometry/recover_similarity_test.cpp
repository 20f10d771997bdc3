// A known similarity recovered end to end: features of a textured picture
// and of its warped copy, mutual matches, robust estimation.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "features/extract_features.h"
#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "tests/support/test_images.h"

namespace {

FeatureSet FeaturesOf(const RgbImage& image) {
  const std::vector<float> gray = GrayOf(image);
  return ExtractFeatures(gray.data(), image.width, image.height);
}

TEST(RecoverSimilarityTest, RotatedScaledShiftedCopyWithinAPixelAtTheCorners) {
  const int width = 320, height = 240;
  const RgbImage source = TexturedImage(width, height, 7);

  // sourceToCopy: turn by 4 degrees, scale by 0.9, shift by (18, -9).
  const double angle = 4.0 * 3.14159265358979323846 / 180.0, scale = 0.9;
  const AffineTransform sourceToCopy{
      static_cast<float>(scale * std::cos(angle)), static_cast<float>(scale * std::sin(angle)),
      18.0f, static_cast<float>(-scale * std::sin(angle)),
      static_cast<float>(scale * std::cos(angle)), -9.0f};
  AffineTransform copyToSource;
  InvertTransform(sourceToCopy, &copyToSource);
  const float warp[6] = {copyToSource.a, copyToSource.b, copyToSource.c,
                         copyToSource.d, copyToSource.e, copyToSource.f};
  const RgbImage copy = WarpImage(source, width, height, warp);

  const FeatureSet a = FeaturesOf(source);
  const FeatureSet b = FeaturesOf(copy);
  // A textured picture of this size gives several hundred features.
  ASSERT_GT(a.count, 200);
  ASSERT_GT(b.count, 200);

  MatchPair* raw = nullptr;
  const int matches = MatchFeatures(a.features.get(), b.features.get(), a.count, b.count, &raw);
  std::unique_ptr<MatchPair[]> pairs(raw);
  AffineTransform backward, forward;
  const int inliers = EstimateTransform(pairs.get(), matches, &backward, &forward);
  ASSERT_GT(inliers, 8) << matches << " matches";

  // Where the warped copy holds source content, i.e. the source's corners
  // mapped into the copy, and the copy's corners mapped back.
  const float corners[4][2] = {{0, 0}, {width - 1.0f, 0}, {width - 1.0f, height - 1.0f},
                               {0, height - 1.0f}};
  for (const auto& c : corners) {
    const FloatPoint want = TransformPoint(sourceToCopy, c[0], c[1]);
    const FloatPoint got = TransformPoint(forward, c[0], c[1]);
    EXPECT_NEAR(got.x, want.x, 1.0f) << "forward, corner " << c[0] << ", " << c[1];
    EXPECT_NEAR(got.y, want.y, 1.0f) << "forward, corner " << c[0] << ", " << c[1];
    const FloatPoint wantBack = TransformPoint(copyToSource, c[0], c[1]);
    const FloatPoint gotBack = TransformPoint(backward, c[0], c[1]);
    EXPECT_NEAR(gotBack.x, wantBack.x, 1.0f) << "backward, corner " << c[0] << ", " << c[1];
    EXPECT_NEAR(gotBack.y, wantBack.y, 1.0f) << "backward, corner " << c[0] << ", " << c[1];
  }
}

}  // namespace
