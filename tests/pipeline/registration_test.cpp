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
  for (int k = 0; k < 128; ++k) f.descriptor[k] = (tag * 37 + k * 11) % 512;
  return f;
}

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
  Feature* mosaic = new Feature[onBorder.size()];
  std::copy(onBorder.begin(), onBorder.end(), mosaic);
  int mosaicCount = static_cast<int>(onBorder.size());
  std::vector<Feature> incoming = onBorder;  // same descriptors
  AffineTransform toMosaic{}, toImage{};
  const Quad before = mosaicOutline;
  EXPECT_EQ(RegisterImage(&mosaic, &mosaicCount, incoming.data(), static_cast<int>(incoming.size()),
                          &toMosaic, &toImage, predicted, &mosaicOutline, 100, 100),
            -1);
  EXPECT_EQ(mosaicCount, static_cast<int>(onBorder.size()));
  EXPECT_EQ(std::memcmp(&before, &mosaicOutline, sizeof before), 0);
  delete[] mosaic;
}

TEST(RegisterImage, RegisteredImageGrowsFeaturesAndOutline) {
  // The new image is the mosaic shifted by (+40, +5): its features lie at
  // mosaic position - (40, 5). Spread features on a grid inside the window.
  Quad mosaicOutline, predicted;
  QuadFromBounds(0, 199, 0, 149, &mosaicOutline);
  QuadFromBounds(40, 239, 5, 154, &predicted);
  std::vector<Feature> mosaicSet, incoming;
  int tag = 0;
  for (int gy = 0; gy < 6; ++gy) {
    for (int gx = 0; gx < 6; ++gx, ++tag) {
      const float x = 50.0f + gx * 25.0f, y = 15.0f + gy * 22.0f;
      mosaicSet.push_back(At(x, y, tag));
      incoming.push_back(At(x - 40.0f, y - 5.0f, tag));
    }
  }
  Feature* mosaic = new Feature[mosaicSet.size()];
  std::copy(mosaicSet.begin(), mosaicSet.end(), mosaic);
  int mosaicCount = static_cast<int>(mosaicSet.size());
  AffineTransform toMosaic{}, toImage{};
  const int r = RegisterImage(&mosaic, &mosaicCount, incoming.data(), static_cast<int>(incoming.size()),
                              &toMosaic, &toImage, predicted, &mosaicOutline, 200, 150);
  ASSERT_GT(r, 8);
  EXPECT_NEAR(toMosaic.c, 40.0f, 1.0f);
  EXPECT_NEAR(toMosaic.f, 5.0f, 1.0f);
  ASSERT_EQ(mosaicCount, 72);
  // The appended copies are in mosaic coordinates, and so are the caller's.
  EXPECT_NEAR(mosaic[36].x, mosaicSet[0].x, 1.0f);
  EXPECT_NEAR(incoming[0].y, mosaicSet[0].y, 1.0f);
  EXPECT_EQ(mosaic[36].descriptor[5], mosaicSet[0].descriptor[5]);
  // The outline grew to hold the new image's rectangle.
  EXPECT_EQ(QuadMinX(mosaicOutline), 0);
  EXPECT_NEAR(QuadMaxX(mosaicOutline), 239, 2);
  EXPECT_NEAR(QuadMaxY(mosaicOutline), 154, 2);
  delete[] mosaic;
}

}  // namespace
