#include "pipeline/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// n x n symmetric matrix from (i, j, count) triples.
std::vector<std::int32_t> Matrix(int n, std::initializer_list<std::array<int, 3>> ties) {
  std::vector<std::int32_t> m(n * n, 0);
  for (const auto& t : ties) {
    m[t[0] * n + t[1]] = t[2];
    m[t[1] * n + t[0]] = t[2];
  }
  return m;
}

TEST(ChooseNextImage, PicksStrongestTieToPlacedImagesAndItsAnchor) {
  // 0 is placed; 1 ties with 12, 2 with 30 -> 2 comes first, anchored on 0.
  auto m = Matrix(4, {{0, 1, 12}, {0, 2, 30}, {1, 3, 50}});
  std::vector<std::int32_t> state = {1, 0, 0, 0};
  int anchor = 0;
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 4, &anchor), 2);
  EXPECT_EQ(anchor, 0);
  EXPECT_EQ(state[2], 1);
  // 3 is tied only to unplaced 1, so 1 is next, then 3 anchored on 1.
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 4, &anchor), 1);
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 4, &anchor), 3);
  EXPECT_EQ(anchor, 1);
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 4, &anchor), -1);
  EXPECT_EQ(anchor, 1);
}

TEST(ChooseNextImage, TiesKeepTheSmallerIndex) {
  // Candidates 1 and 2 score equally; anchors 0 and 3 tie with 12 each.
  auto m = Matrix(4, {{0, 1, 20}, {0, 2, 20}});
  std::vector<std::int32_t> state = {1, 0, 0, 0};
  int anchor = 0;
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 4, &anchor), 1);

  auto m2 = Matrix(4, {{0, 2, 12}, {3, 2, 12}});
  std::vector<std::int32_t> state2 = {5, 0, 0, 7};
  anchor = 3;
  EXPECT_EQ(ChooseNextImage(state2.data(), m2.data(), 4, &anchor), 2);
  EXPECT_EQ(anchor, 0);
}

TEST(ChooseNextImage, FailedImagesNeitherChosenNorCounted) {
  // 2 is tied only to failed image 1: score 0, never chosen; 1 is never
  // chosen again.
  auto m = Matrix(3, {{0, 1, 40}, {1, 2, 40}});
  std::vector<std::int32_t> state = {1, -1, 0};
  int anchor = 0;
  EXPECT_EQ(ChooseNextImage(state.data(), m.data(), 3, &anchor), -1);
  EXPECT_EQ(state[2], 0);
  EXPECT_EQ(anchor, 0);
}

Feature At(float x, float y, int tag) {
  Feature f;
  std::memset(&f, 0, sizeof f);
  f.x = x;
  f.y = y;
  for (int k = 0; k < kDescriptorLength; ++k) f.descriptor[k] = (tag * 37 + k * 11) % 512;
  return f;
}

FeatureSet SetOf(const std::vector<Feature>& features) {
  FeatureSet set;
  set.features.reset(new Feature[features.size()]);
  std::copy(features.begin(), features.end(), set.features.get());
  set.count = static_cast<int>(features.size());
  return set;
}

bool SameBytes(const Feature& a, const Feature& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RegisterImage, WindowIsStrictAndEmptyWindowFails) {
  // Mosaic features exactly on the window borders are left out: with every
  // feature on a border nothing can match and the registration fails.
  Quad mosaicOutline, predicted;
  QuadFromBounds(0, 99, 0, 99, &mosaicOutline);
  QuadFromBounds(50, 149, 10, 109, &predicted);
  std::vector<Feature> onBorder;
  for (int k = 0; k < 20; ++k) {
    onBorder.push_back(At(50.0f, 20.0f + k, k));  // left border
    onBorder.push_back(At(99.0f, 20.0f + k, k + 20));  // right border
    onBorder.push_back(At(60.0f + k, 10.0f, k + 40));  // top border
  }
  const FeatureSet mosaic = SetOf(onBorder);
  const FeatureSet incoming = SetOf(onBorder);  // same descriptors
  const Registration step = RegisterImage(mosaic, incoming, predicted, mosaicOutline, 100, 100);
  EXPECT_EQ(step.result, -1);
  EXPECT_EQ(step.mosaic.features, nullptr);
  EXPECT_EQ(std::memcmp(&step.outline, &mosaicOutline, sizeof mosaicOutline), 0);
}

TEST(RegisterImage, RegisteredImageGivesTheGrownSetAndOutlineAndLeavesItsInputs) {
  // The new image is the mosaic shifted by (+40, +5): its features lie at
  // mosaic position - (40, 5). Spread features on a grid inside the window.
  Quad mosaicOutline, predicted;
  QuadFromBounds(0, 199, 0, 149, &mosaicOutline);
  QuadFromBounds(40, 239, 5, 154, &predicted);
  std::vector<Feature> mosaicFeatures, imageFeatures;
  int tag = 0;
  for (int gy = 0; gy < 6; ++gy) {
    for (int gx = 0; gx < 6; ++gx, ++tag) {
      const float x = 50.0f + gx * 25.0f, y = 15.0f + gy * 22.0f;
      mosaicFeatures.push_back(At(x, y, tag));
      imageFeatures.push_back(At(x - 40.0f, y - 5.0f, tag));
    }
  }
  const FeatureSet mosaic = SetOf(mosaicFeatures);
  const FeatureSet image = SetOf(imageFeatures);
  const Quad outlineBefore = mosaicOutline;
  const Registration step = RegisterImage(mosaic, image, predicted, mosaicOutline, 200, 150);
  ASSERT_GT(step.result, 8);
  EXPECT_NEAR(step.imageToMosaic.c, 40.0f, 1.0f);
  EXPECT_NEAR(step.imageToMosaic.f, 5.0f, 1.0f);

  // The grown set: the mosaic features unchanged, then the image's features
  // moved into mosaic coordinates.
  ASSERT_EQ(step.mosaic.count, 72);
  for (int k = 0; k < 36; ++k) {
    EXPECT_TRUE(SameBytes(step.mosaic.features[k], mosaicFeatures[k])) << k;
    const Feature& moved = step.mosaic.features[36 + k];
    const FloatPoint p =
        TransformPoint(step.imageToMosaic, imageFeatures[k].x, imageFeatures[k].y);
    EXPECT_EQ(moved.x, p.x) << k;
    EXPECT_EQ(moved.y, p.y) << k;
    EXPECT_NEAR(moved.x, mosaicFeatures[k].x, 1.0f) << k;
    Feature rest = moved;
    rest.x = imageFeatures[k].x;
    rest.y = imageFeatures[k].y;
    EXPECT_TRUE(SameBytes(rest, imageFeatures[k])) << "only the position moves, " << k;
  }
  // The caller's sets and outline are left as they were.
  for (int k = 0; k < 36; ++k) {
    EXPECT_TRUE(SameBytes(mosaic.features[k], mosaicFeatures[k])) << k;
    EXPECT_TRUE(SameBytes(image.features[k], imageFeatures[k])) << k;
  }
  EXPECT_EQ(std::memcmp(&mosaicOutline, &outlineBefore, sizeof mosaicOutline), 0);

  // The outline grew to hold the new image's rectangle.
  EXPECT_EQ(QuadMinX(step.outline), 0);
  EXPECT_NEAR(QuadMaxX(step.outline), 239, 2);
  EXPECT_NEAR(QuadMaxY(step.outline), 154, 2);
}

}  // namespace
