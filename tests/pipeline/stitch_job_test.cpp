#include "pipeline/stitch_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compose/compose_image.h"
#include "features/extract_features.h"
#include "image/png_io.h"
#include "pipeline/working_picture.h"
#include "tests/pipeline/job_result_print.h"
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

JobOptions Cropped() {
  JobOptions options;
  options.autoCrop = true;
  return options;
}

// Runs fn with standard error captured into a string.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Colour values that differ between a and b over [x0, x1) x [y0, y1).
long long DifferentValues(const RgbImage& a, const RgbImage& b, int x0, int x1, int y0, int y1) {
  long long different = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) different += a.at(x, y)[c] != b.at(x, y)[c];
  return different;
}

// Mean absolute difference of the colour values over [x0, x1) x [y0, y1).
double MeanDifference(const RgbImage& a, const RgbImage& b, int x0, int x1, int y0, int y1) {
  long long sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(a.at(x, y)[c] - b.at(x, y)[c]);
  return static_cast<double>(sum) / (3.0 * (x1 - x0) * (y1 - y0));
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
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {dir_ + "/a.png"}),
              JobResult::TooFewSources);
  });
  EXPECT_NE(err.find("Not enough images to stitch!\n"), std::string::npos);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(StitchJobTest, MissingSourceFailsBeforeAnyReport) {
  const std::string a = Write("a.png", TexturedImage(64, 48, 1));
  Recorder rec;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, dir_ + "/missing.png"}),
              JobResult::Failed);
  });
  EXPECT_NE(err.find("Error: can't open ' " + dir_ + "/missing.png '"), std::string::npos);
  EXPECT_EQ(rec.calls, std::vector<int>({15}));
}

TEST_F(StitchJobTest, CancelAtFirstReport) {
  const std::string a = Write("a.png", TexturedImage(64, 48, 1));
  Recorder rec;
  rec.cancelAtCall = 0;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, a}), JobResult::Canceled);
  });
  EXPECT_NE(err.find("Canceled\n"), std::string::npos);
}

TEST_F(StitchJobTest, UnrelatedPicturesDoNotMatch) {
  const std::string a = Write("a.png", TexturedImage(200, 150, 1));
  const std::string b = Write("b.png", TexturedImage(200, 150, 2));
  Recorder rec;
  EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, b}),
            JobResult::NoMatchingImages);
  EXPECT_EQ(rec.sent, std::vector<int>({15, 30, 40}));
}

TEST_F(StitchJobTest, ElongatedPictureGetsNoFeaturesAndNoCrash) {
  // 1 x 700: the working size is 0 x 583, so extraction is skipped.
  RgbImage thin = TexturedImage(1, 700, 3);
  const std::string a = Write("thin.png", thin);
  const std::string b = Write("b.png", TexturedImage(120, 90, 4));
  Recorder rec;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&rec), dir_ + "/out.png", {a, b}),
              JobResult::NoMatchingImages);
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
  ASSERT_EQ(StitchJob(ProgressOf(&rec), out, {a, b}), JobResult::Success);
  // Equal inlier sums make entry 0 the reference; its step composes nothing,
  // so the composition report of step 1 is 1 * 24 / 2 + 75.
  EXPECT_EQ(rec.sent, std::vector<int>({15, 30, 40, 62, 75, 87, 100}));

  RgbImage mosaic;
  ASSERT_TRUE(ReadRgbPng(out, &mosaic));
  EXPECT_NEAR(mosaic.width, 560, 2);
  EXPECT_NEAR(mosaic.height, 360, 2);
  // The reference's own pixels, away from the overlap, are untouched.
  EXPECT_EQ(DifferentValues(mosaic, left, 0, 150, 0, 360), 0);
}

// The canvas in bands of a few rows, or of one row each (every row a block
// of its own), gives the mosaic of the canvas in one band, with and
// without the crops and the three-band blend, on one thread and on three:
// no step reads or writes across rows other than through the row tables.
TEST_F(StitchJobTest, TheMosaicIsTheSameInBandsOfAnyHeight) {
  const RgbImage scene = TexturedImage(320, 230, 11);
  SourceList grid;
  for (int i = 0; i < 4; ++i) {
    const RgbImage crop = Crop(scene, (i % 2) * 130, (i / 2) * 90, 190, 140);
    grid.push_back(Write("crop" + std::to_string(i) + ".png", crop));
  }
  JobOptions plain, greedy = Cropped(), tone = Cropped();
  tone.crop = CropRule::Largest;
  tone.exposure = tone.wideToneBand = true;
  struct Case {
    const char* name;
    JobOptions options;
  };
  for (const Case& c :
       {Case{"plain", plain}, Case{"cropped", greedy}, Case{"exposure, largest", tone}}) {
    SCOPED_TRACE(c.name);
    const std::string whole = dir_ + "/whole.png";
    ASSERT_EQ(StitchJob(JobProgress{nullptr, nullptr}, whole, grid, c.options), JobResult::Success);
    RgbImage expected;
    ASSERT_TRUE(ReadRgbPng(whole, &expected));
    for (const std::int32_t bandRows : {1, 7}) {
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(bandRows) + "-row bands, " + std::to_string(threads) +
                     " threads");
        ScopedEnvironment threadCount("IMAGESTITCHING_THREADS", std::to_string(threads).c_str());
        JobOptions banded = c.options;
        banded.canvasBandRows = bandRows;
        const std::string out = dir_ + "/banded.png";
        ASSERT_EQ(StitchJob(JobProgress{nullptr, nullptr}, out, grid, banded), JobResult::Success);
        RgbImage mosaic;
        ASSERT_TRUE(ReadRgbPng(out, &mosaic));
        EXPECT_EQ(mosaic.width, expected.width);
        EXPECT_EQ(mosaic.height, expected.height);
        EXPECT_TRUE(mosaic.rgb == expected.rgb);
      }
    }
  }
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
  const std::string err = CaptureStderr(
      [&] { ASSERT_EQ(StitchJob(ProgressOf(&rec), out, {a, b, c}, Cropped()), JobResult::Success); });
  // Reference 0; step 1 places entry 2, step 2 chooses nothing (75); only
  // step 1 composes, at 1 * 24 / 3 + 75.
  EXPECT_EQ(rec.sent, std::vector<int>({10, 20, 30, 36, 43, 58, 66, 75, 83, 100}));
  // The picture left out is named, and only it.
  EXPECT_EQ(err, "Warning: ' " + b + " ' overlaps none of the other pictures and is left out of the mosaic\n");

  RgbImage mosaic;
  ASSERT_TRUE(ReadRgbPng(out, &mosaic));
  EXPECT_NEAR(mosaic.width, 399, 3);
  EXPECT_NEAR(mosaic.height, 239, 3);
  EXPECT_EQ(DifferentValues(mosaic, left, 0, 120, 0, 230), 0);
}

// Two pairs that match each other but not the other pair: the pair of the
// reference forms the mosaic, and each picture of the other is named.
TEST_F(StitchJobTest, PairApartFromTheMosaicIsNamed) {
  const RgbImage first = TexturedImage(400, 240, 7);
  const RgbImage second = TexturedImage(400, 240, 13);
  const std::string a = Write("a.png", Crop(first, 0, 0, 260, 240));
  const std::string b = Write("b.png", Crop(first, 140, 0, 260, 240));
  const std::string c = Write("c.png", Crop(second, 0, 0, 260, 240));
  const std::string d = Write("d.png", Crop(second, 140, 0, 260, 240));
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(JobProgress{nullptr, nullptr}, dir_ + "/out.png", {a, c, b, d}),
              JobResult::Success);
  });
  const std::string tail = " ' overlaps none of the pictures in the mosaic and is left out of the mosaic\n";
  EXPECT_EQ(err, "Warning: ' " + c + tail + "Warning: ' " + d + tail);
}

// The picture turned by half a turn: pixel (x, y) of the result is pixel
// (w - 1 - x, h - 1 - y) of the picture.
RgbImage HalfTurned(const RgbImage& image) {
  RgbImage out = image;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c)
        out.at(x, y)[c] = image.at(image.width - 1 - x, image.height - 1 - y)[c];
  return out;
}

// Feature positions at full size put pixel centres at whole numbers: a
// source turned by half a turn is placed on exactly the pixels it shows.
// With the half pixel left out of the positions it would land one pixel off
// in both directions (the floor of a position turns with the picture only
// when pixel centres lie half-way between whole numbers).
TEST_F(StitchJobTest, HalfTurnedSourceLandsOnItsOwnPixels) {
  const RgbImage picture = TexturedImage(400, 240, 7);
  const std::string a = Write("left.png", Crop(picture, 0, 0, 260, 240));
  const std::string b = Write("right.png", HalfTurned(Crop(picture, 140, 0, 260, 240)));
  const std::string out = dir_ + "/mosaic.png";
  ASSERT_EQ(StitchJob(JobProgress{nullptr, nullptr}, out, {a, b}), JobResult::Success);
  RgbImage mosaic;
  ASSERT_TRUE(ReadRgbPng(out, &mosaic));
  ASSERT_GE(mosaic.width, 399);
  ASSERT_GE(mosaic.height, 239);
  // Where only the turned source lies, away from the seam and the borders,
  // the mosaic shows the picture itself.
  EXPECT_LT(MeanDifference(mosaic, picture, 290, 390, 10, 230), 1.5);
}

// A scene that is flat grey below a textured band (the band for the
// features), cut into three overlapping pictures taken at gains 0.8, 1.0
// and 1.2. With exposure compensation the flat part of the mosaic is one
// grey within a level or two, across both seams; without it the pictures'
// greys differ by about 50.
TEST_F(StitchJobTest, ExposureEvensOutPicturesOfKnownGains) {
  RgbImage scene = TexturedImage(560, 240, 21);
  for (int y = 0; y < scene.height; ++y)
    for (int x = 0; x < scene.width; ++x)
      for (int c = 0; c < 3; ++c) {
        std::uint8_t& v = scene.at(x, y)[c];
        v = y < 110 ? static_cast<std::uint8_t>(64 + v / 2) : std::uint8_t{128};
      }
  const double gains[3] = {0.8, 1.0, 1.2};
  SourceList sources;
  for (int k = 0; k < 3; ++k) {
    RgbImage tile = Crop(scene, 150 * k, 0, 260, 240);
    for (std::uint8_t& v : tile.rgb) v = static_cast<std::uint8_t>(std::lround(v * gains[k]));
    sources.push_back(Write("tile" + std::to_string(k) + ".png", tile));
  }
  auto flatSpread = [&](bool exposure) {
    JobOptions options;
    options.exposure = exposure;
    options.wideToneBand = exposure;
    const std::string out = dir_ + (exposure ? "/even.png" : "/plain.png");
    EXPECT_EQ(StitchJob(JobProgress{nullptr, nullptr}, out, sources, options), JobResult::Success);
    RgbImage mosaic;
    EXPECT_TRUE(ReadRgbPng(out, &mosaic));
    EXPECT_GE(mosaic.width, 555);
    int lo = 255, hi = 0;
    for (int y = 140; y < 230 && y < mosaic.height; ++y)
      for (int x = 5; x < mosaic.width - 5; ++x) {
        const std::uint8_t* p = mosaic.at(x, y);
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;  // not covered
        for (int c = 0; c < 3; ++c) {
          lo = std::min(lo, static_cast<int>(p[c]));
          hi = std::max(hi, static_cast<int>(p[c]));
        }
      }
    return hi - lo;
  };
  EXPECT_GE(flatSpread(false), 40);
  EXPECT_LE(flatSpread(true), 2);
}

// The job reduces each source to its working picture and extracts the
// features there: a 1000 x 400 source works at half size, a small one at
// its own size.
TEST_F(StitchJobTest, FeaturesComeFromTheWorkingPicture) {
  const std::string paths[2] = {Write("wide.png", TexturedImage(1000, 400, 5)),
                                Write("small.png", TexturedImage(300, 200, 6))};
  std::string expected[2];
  for (int i = 0; i < 2; ++i) {
    WorkingPicture picture;
    std::int32_t resolution = 0;
    ASSERT_TRUE(PrepareWorkingPicture(paths[i], &picture, &resolution));
    const FeatureSet features =
        ExtractFeatures(picture.gray.get(), picture.size.width, picture.size.height);
    ASSERT_GT(features.count, 0);
    expected[i] = "features_number[" + std::to_string(i) + "]: " + std::to_string(features.count);
  }
  testing::internal::CaptureStdout();
  const JobResult result =
      StitchJob(JobProgress{nullptr, nullptr}, dir_ + "/out.png", {paths[0], paths[1]});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, JobResult::NoMatchingImages);
  EXPECT_NE(printed.find("scRs: 2.000000\n" + expected[0] + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("scRs: 1.000000\n" + expected[1] + "\n"), std::string::npos) << printed;
}

// Two crops of one picture that stitch, in the test's folder.
std::vector<std::string> WriteTwoCrops(const std::string& dir) {
  const RgbImage picture = TexturedImage(400, 240, 7);
  const std::vector<std::string> paths = {dir + "/left.png", dir + "/right.png"};
  EXPECT_TRUE(WriteRgbPng(paths[0], Crop(picture, 0, 0, 260, 240)));
  EXPECT_TRUE(WriteRgbPng(paths[1], Crop(picture, 140, 0, 260, 240)));
  return paths;
}

// A mosaic that cannot be written ends the job with Failed, without the
// last report, into a named file and into a stream alike.
TEST_F(StitchJobTest, MosaicThatCannotBeWrittenFailsTheJob) {
  const std::vector<std::string> sources = WriteTwoCrops(dir_);
  Recorder written;
  ASSERT_EQ(StitchJob(ProgressOf(&written), dir_ + "/out.png", sources), JobResult::Success);
  ASSERT_EQ(written.sent.back(), 100);
  const std::vector<int> beforeWriting(written.sent.begin(), written.sent.end() - 1);

  const std::string unwritable = dir_ + "/no such folder/out.png";
  Recorder toPath;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(StitchJob(ProgressOf(&toPath), unwritable, sources), JobResult::Failed);
  });
  EXPECT_EQ(err, "Error: can't open ' " + unwritable + " '\n\n");
  EXPECT_EQ(toPath.sent, beforeWriting);

  // A stream open for reading only takes no bytes.
  std::FILE* readOnly = std::fopen(sources[0].c_str(), "rb");
  ASSERT_NE(readOnly, nullptr);
  Recorder toStream;
  EXPECT_EQ(StitchJob(ProgressOf(&toStream), JobOutput{readOnly, FastestPngWriteOptions()}, sources),
            JobResult::Failed);
  std::fclose(readOnly);
  EXPECT_EQ(toStream.sent, beforeWriting);
}

void RecordStage(void* context, const char* stage, const Canvas& canvas) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      std::string(stage) + " " + std::to_string(canvas.width) + "x" + std::to_string(canvas.height));
}

// The composition observer sees the same steps whether the mosaic goes to
// a named file or to a stream.
TEST_F(StitchJobTest, ObserverSeesTheStepsOnBothForms) {
  const std::vector<std::string> sources = WriteTwoCrops(dir_);
  std::vector<std::string> seen[2];
  for (int form = 0; form < 2; ++form) {
    const ComposeObserver observer{&RecordStage, &seen[form]};
    JobOptions options;
    options.composeObserver = &observer;
    const std::string out = dir_ + "/out" + std::to_string(form) + ".png";
    if (form == 0) {
      ASSERT_EQ(StitchJob(JobProgress{nullptr, nullptr}, out, sources, options), JobResult::Success);
    } else {
      std::FILE* stream = std::fopen(out.c_str(), "w+b");
      ASSERT_NE(stream, nullptr);
      const JobResult result = StitchJob(JobProgress{nullptr, nullptr},
                                         JobOutput{stream, FastestPngWriteOptions()}, sources, options);
      std::fclose(stream);
      ASSERT_EQ(result, JobResult::Success);
    }
  }
  ASSERT_FALSE(seen[0].empty());
  EXPECT_EQ(seen[0].front().rfind("warp ", 0), 0u) << seen[0].front();
  EXPECT_EQ(seen[1], seen[0]);
}

}  // namespace
