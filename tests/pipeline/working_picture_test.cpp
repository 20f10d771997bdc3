/*
 * Checks the steps that take a source picture to its reduced gray form and bring feature positions
 * back to full-size coordinates. The size rule, the gray conversion and the position mapping are
 * each called directly on small hand-made values. Preparation as a whole runs on PNG files written
 * to a scratch directory, and its raster and gray plane are compared with the source pixels. Most
 * expected values are compared exactly, so a change in rounding or float precision shows up as a
 * failure.
 */
#include "pipeline/working_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

TEST(WorkingSizeOf, LongerSideAtMostFiveHundred) {
  // The scale is the longer side divided by 500, but at least 1, and both sides are divided by it
  // and truncated: 501 x 10 gives 501 / 500 = 1.002, and 10 / 1.002 = 9.98 becomes 9.
  struct Case {
    std::int32_t width, height;
    float scale;
    std::int32_t workingWidth, workingHeight;
  };
  const Case cases[] = {
      {1000, 400, 2.0f, 500, 200},
      {400, 1000, 2.0f, 200, 500},
      {500, 500, 1.0f, 500, 500},
      {499, 300, 1.0f, 499, 300},   // never enlarged
      {501, 10, 1.002f, 500, 9},
      // 720 / 1.44f is 499.99998, which single precision stores below 500.
      {720, 477, 1.44f, 499, 331},
      // Here single precision rounds the quotients up to whole numbers,
      // where double precision would truncate to 499 x 374.
      {2592, 1944, 5.184f, 500, 375},
      {777, 333, 1.554f, 500, 214},
      {1, 700, 1.4f, 0, 500},  // too elongated: a side of 0
  };
  for (const Case& c : cases) {
    const WorkingSize size = WorkingSizeOf(c.width, c.height);
    EXPECT_EQ(size.scale, c.scale) << c.width << " x " << c.height;
    EXPECT_EQ(size.width, c.workingWidth) << c.width << " x " << c.height;
    EXPECT_EQ(size.height, c.workingHeight) << c.width << " x " << c.height;
  }
}

TEST(GrayFromRaster, MeanOfTheThreeColourBytes) {
  // Sums that three does not divide, and fourth bytes that must not count.
  const std::uint8_t pixels[][4] = {
      {1, 0, 0, 255}, {0, 0, 2, 0}, {255, 255, 254, 9}, {10, 20, 30, 200}, {0, 0, 0, 255}};
  const float expected[] = {1.0f / 3, 2.0f / 3, static_cast<float>(764.0 / 3), 20.0f, 0.0f};
  // With a single row, one block copy fills the raster whatever its row stride may be.
  UniqueRaster raster(CreateRaster(5, 1));
  std::memcpy(raster->pixels, pixels, sizeof pixels);
  float gray[5];
  GrayFromRaster(raster.get(), gray);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gray[i], expected[i]) << "pixel " << i;
}

TEST(PrepareWorkingPicture, HalvesALargeSourceAndTakesItsGray) {
  const std::string dir = ScratchDir("PrepareWorkingPicture");
  const RgbImage source = TexturedImage(1000, 400, 3);
  const std::string path = dir + "/wide.png";
  ASSERT_TRUE(WriteRgbPng(path, source, 150));
  WorkingPicture picture;
  std::int32_t resolution = 0;
  ASSERT_TRUE(PrepareWorkingPicture(path, &picture, &resolution));
  EXPECT_EQ(resolution, 150);
  EXPECT_EQ(picture.fullWidth, 1000);
  EXPECT_EQ(picture.fullHeight, 400);
  EXPECT_EQ(picture.size.scale, 2.0f);
  // These assertions end the test before the loops below, which dereference both buffers and use
  // fixed bounds of 500 x 200.
  ASSERT_NE(picture.raster, nullptr);
  ASSERT_NE(picture.gray, nullptr);
  ASSERT_EQ(picture.raster->width, 500);
  ASSERT_EQ(picture.raster->height, 200);
  // Nearest neighbour at exactly half size: every second pixel of every
  // second row, blue, green, red.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 500; ++x) {
      const std::uint8_t* p = RasterPixel(picture.raster.get(), y, x);
      const std::uint8_t* q = source.at(2 * x, 2 * y);
      ASSERT_TRUE(p[0] == q[2] && p[1] == q[1] && p[2] == q[0]) << x << ", " << y;
      // Gray rows are packed, 500 values each. The expected mean is formed in double and rounded
      // to float once.
      ASSERT_EQ(picture.gray[y * 500 + x],
                static_cast<float>((static_cast<double>(q[0]) + q[1] + q[2]) / 3.0))
          << x << ", " << y;
    }
}

TEST(PrepareWorkingPicture, ElongatedAndMissingSources) {
  const std::string dir = ScratchDir("PrepareWorkingPictureEdges");
  const std::string thin = dir + "/thin.png";
  ASSERT_TRUE(WriteRgbPng(thin, TexturedImage(1, 700, 2)));
  WorkingPicture picture;
  std::int32_t resolution = 0;
  // A side of 0 still counts as success, so a caller must check for null buffers before using the
  // picture.
  ASSERT_TRUE(PrepareWorkingPicture(thin, &picture, &resolution));
  EXPECT_EQ(resolution, 200);  // the file gives none
  EXPECT_EQ(picture.fullHeight, 700);
  EXPECT_EQ(picture.size.width, 0);
  EXPECT_EQ(picture.raster, nullptr);
  EXPECT_EQ(picture.gray, nullptr);

  // Capture starts only here, so the message found must come from the missing file.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PrepareWorkingPicture(dir + "/missing.png", &picture, &resolution));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open"), std::string::npos);
}

TEST(FeaturesToFullSize, ScaledAndMovedByHalfAPixel) {
  FeatureSet set;
  set.features.reset(new Feature[3]);
  set.count = 2;  // the third record is not valid and stays as it is
  for (int k = 0; k < 3; ++k) {
    std::memset(&set.features[k], 0, sizeof(Feature));
    set.features[k].scale = 1.5f;
    set.features[k].orientation = 2.5f;
    set.features[k].descriptor[7] = 300;
  }
  // Each position becomes position * scale + 0.5: 10.25 * 2 + 0.5 = 21, and -0.75 * 2 + 0.5 = -1,
  // so negative positions follow the same rule.
  set.features[0].x = 10.25f;
  set.features[0].y = -0.75f;
  set.features[1].x = 0.0f;
  set.features[1].y = 199.5f;
  set.features[2].x = 5.0f;
  FeaturesToFullSize(2.0f, &set);
  EXPECT_EQ(set.features[0].x, 21.0f);
  EXPECT_EQ(set.features[0].y, -1.0f);
  EXPECT_EQ(set.features[1].x, 0.5f);
  EXPECT_EQ(set.features[1].y, 399.5f);
  EXPECT_EQ(set.features[2].x, 5.0f);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(set.features[k].scale, 1.5f);
    EXPECT_EQ(set.features[k].orientation, 2.5f);
    EXPECT_EQ(set.features[k].descriptor[7], 300);
  }
  // At scale 1 the half pixel is added all the same.
  FeaturesToFullSize(1.0f, &set);
  // The set is changed in place, so this call starts from the 0.5 left by the first one: 0.5 * 1 +
  // 0.5 = 1.
  EXPECT_EQ(set.features[1].x, 1.0f);
}

}  // namespace
