#include "pipeline/stitch_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

struct Recorder {
  std::vector<int> sent;  // what a reporter that drops repeats would send
  std::vector<int> calls;
  int cancelAtCall = -1;
};

bool Record(void* context, int percent) {
  auto* r = static_cast<Recorder*>(context);
  if (r->cancelAtCall >= 0 && static_cast<int>(r->calls.size()) == r->cancelAtCall) return false;
  r->calls.push_back(percent);
  if (r->sent.empty() || r->sent.back() != percent) r->sent.push_back(percent);
  return true;
}

JobProgress ProgressOf(Recorder* r) { return JobProgress{&Record, r}; }

// Runs fn with standard error captured into a string.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

class StitchJobTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string Write(const std::string& name, const RgbImage& image, int dpi = 0) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteRgbPng(path, image, dpi));
    return path;
  }
  std::string dir_;
};

TEST_F(StitchJobTest, TooFewSources) {
  Recorder rec;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {dir_ + "/a.png"}, false), TooFewSources);
  });
  EXPECT_NE(err.find("Not enough images to stitch!\n"), std::string::npos);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(StitchJobTest, MissingSourceFailsBeforeAnyReport) {
  const std::string a = Write("a.png", TexturedImage(64, 48, 1));
  Recorder rec;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, dir_ + "/missing.png"}, false), Failed);
  });
  EXPECT_NE(err.find("Error: can't open ' " + dir_ + "/missing.png '"), std::string::npos);
  EXPECT_EQ(rec.calls, std::vector<int>({15}));
}

TEST_F(StitchJobTest, CancelAtFirstReport) {
  const std::string a = Write("a.png", TexturedImage(64, 48, 1));
  Recorder rec;
  rec.cancelAtCall = 0;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, a}, false), Canceled);
  });
  EXPECT_NE(err.find("Canceled\n"), std::string::npos);
}

TEST_F(StitchJobTest, UnrelatedPicturesDoNotMatch) {
  const std::string a = Write("a.png", TexturedImage(200, 150, 1));
  const std::string b = Write("b.png", TexturedImage(200, 150, 2));
  Recorder rec;
  EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, b}, false), NoMatchingImages);
  EXPECT_EQ(rec.sent, std::vector<int>({15, 30, 40}));
}

TEST_F(StitchJobTest, ElongatedPictureGetsNoFeaturesAndNoCrash) {
  // 1 x 700: the working size is 0 x 583, so extraction is skipped.
  RgbImage thin = TexturedImage(1, 700, 3);
  const std::string a = Write("thin.png", thin);
  const std::string b = Write("b.png", TexturedImage(120, 90, 4));
  Recorder rec;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, b}, false), NoMatchingImages);
  });
  EXPECT_NE(err.find("too elongated"), std::string::npos);
}

// Two overlapping crops of one picture: the mosaic is their union, the
// reference (entry 0) in place.
TEST_F(StitchJobTest, TwoCropsStitchIntoTheirUnion) {
  const RgbImage picture = TexturedImage(560, 360, 7);
  const RgbImage left = Crop(picture, 0, 0, 360, 360);
  const RgbImage right = Crop(picture, 200, 0, 360, 360);
  const std::string a = Write("left.png", left, 300);
  const std::string b = Write("right.png", right, 96);
  const std::string out = dir_ + "/mosaic.png";
  Recorder rec;
  ASSERT_EQ(StitchJob(ProgressOf(&rec), out, {a, b}, false), Success);
  // Equal inlier sums make entry 0 the reference; its step composes nothing,
  // so the composition report of step 1 is 1 * 24 / 2 + 75.
  EXPECT_EQ(rec.sent, std::vector<int>({15, 30, 40, 62, 75, 87, 100}));

  RgbImage mosaic;
  ASSERT_TRUE(ReadRgbPng(out, &mosaic));
  EXPECT_NEAR(mosaic.width, 560, 2);
  EXPECT_NEAR(mosaic.height, 360, 2);
  // The reference's own pixels, away from the overlap, are untouched.
  long long different = 0;
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 150; ++x)
      for (int c = 0; c < 3; ++c) different += mosaic.at(x, y)[c] != left.at(x, y)[c];
  EXPECT_EQ(different, 0);
}

// A picture that matches nothing in the middle of the list: it is never
// chosen, composition follows the placement order (the right crop is placed
// at step 1) and skips the step that chose nothing, and the auto-cropped
// mosaic is the union of the two crops without its last column and row.
TEST_F(StitchJobTest, PictureThatMatchesNothingStaysOut) {
  const RgbImage picture = TexturedImage(400, 240, 7);
  const RgbImage left = Crop(picture, 0, 0, 260, 240);
  const std::string a = Write("left.png", left);
  const std::string b = Write("unrelated.png", TexturedImage(200, 200, 11));
  const std::string c = Write("right.png", Crop(picture, 140, 0, 260, 240));
  const std::string out = dir_ + "/mosaic.png";
  Recorder rec;
  ASSERT_EQ(StitchJob(ProgressOf(&rec), out, {a, b, c}, true), Success);
  // Reference 0; step 1 places entry 2, step 2 chooses nothing (75); only
  // step 1 composes, at 1 * 24 / 3 + 75.
  EXPECT_EQ(rec.sent, std::vector<int>({10, 20, 30, 36, 43, 58, 66, 75, 83, 100}));

  RgbImage mosaic;
  ASSERT_TRUE(ReadRgbPng(out, &mosaic));
  EXPECT_NEAR(mosaic.width, 399, 3);
  EXPECT_NEAR(mosaic.height, 239, 3);
  long long different = 0;
  for (int y = 0; y < 230; ++y)
    for (int x = 0; x < 120; ++x)
      for (int k = 0; k < 3; ++k) different += mosaic.at(x, y)[k] != left.at(x, y)[k];
  EXPECT_EQ(different, 0);
}

}  // namespace
