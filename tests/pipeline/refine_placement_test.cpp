// The refinement end to end: pictures cut from one textured scene with
// known similarities, stitched with and without it, and where the job puts
// every picture compared with the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/similarity_adjustment.h"
#include "pipeline/stitch_job.h"
#include "tests/pipeline/job_result_print.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

// Picture (x, y) shows scene point toScene(x, y).
struct View {
  double degrees, scale, x, y;  // turn and scale about the picture's centre, which lands at (x, y)
};

struct Set {
  const char* name;
  int width, height;  // of every picture
  std::vector<View> views;
};

Similarity ToScene(const View& v, int width, int height) {
  const double angle = v.degrees * 3.14159265358979323846 / 180.0;
  const double a = v.scale * std::cos(angle), b = v.scale * std::sin(angle);
  const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
  return Similarity{a, b, v.x - (a * cx + b * cy), v.y - (-b * cx + a * cy)};
}

struct Outcome {
  JobResult result = JobResult::Failed;
  PlacementReport report;
  double worst = 0.0;  // largest corner distance from the truth, mosaic pixels
};

Outcome Stitch(const Set& set, const RgbImage& scene, const std::string& dir, bool refine) {
  SourceList sources;
  std::vector<Similarity> truth;
  for (std::size_t k = 0; k < set.views.size(); ++k) {
    truth.push_back(ToScene(set.views[k], set.width, set.height));
    const Similarity& s = truth.back();
    const float warp[6] = {float(s.a), float(s.b), float(s.c), float(-s.b), float(s.a), float(s.f)};
    sources.push_back(dir + "/" + set.name + std::to_string(k) + ".png");
    if (!std::ifstream(sources.back())) {
      EXPECT_TRUE(WriteRgbPng(sources.back(), WarpImage(scene, set.width, set.height, warp)));
    }
  }
  Outcome out;
  JobOptions options;
  options.refine = refine;
  options.placementReport = &out.report;
  testing::internal::CaptureStdout();
  out.result = StitchJob(JobProgress{nullptr, nullptr}, dir + "/mosaic.png", sources, options);
  testing::internal::GetCapturedStdout();
  if (out.result != JobResult::Success) return out;
  const int r = out.report.reference;
  const Similarity sceneToMosaic = InverseOf(truth[r]);
  for (std::size_t p = 0; p < sources.size(); ++p) {
    if (out.report.placementState[p] <= 0) continue;
    const Similarity placed = InverseOf(SimilarityOf(out.report.mosaicToImage[p]));
    const Similarity wanted = [&] {
      Similarity w;
      const Similarity& t = truth[p];
      // sceneToMosaic after toScene.
      w.a = sceneToMosaic.a * t.a - sceneToMosaic.b * t.b;
      w.b = sceneToMosaic.a * t.b + sceneToMosaic.b * t.a;
      MapPoint(sceneToMosaic, t.c, t.f, &w.c, &w.f);
      return w;
    }();
    for (const double x : {0.0, set.width - 1.0})
      for (const double y : {0.0, set.height - 1.0}) {
        double px, py, wx, wy;
        MapPoint(placed, x, y, &px, &py);
        MapPoint(wanted, x, y, &wx, &wy);
        out.worst = std::max(out.worst, std::hypot(px - wx, py - wy));
      }
  }
  return out;
}

// Pictures of 1200 x 450 pixels: features on working pictures of 500 x 187,
// so a working pixel is 2.4 full-size pixels.
TEST(RefinePlacementTest, PlacesKnownViewsToAFractionOfAPixel) {
  const std::string dir = ScratchDir("refine_views");
  const RgbImage scene = TexturedImage(3000, 1300, 17);
  const Set sets[] = {
      {"pair", 1200, 450, {{0.0, 1.0, 700, 500}, {4.0, 1.04, 1400, 540}}},
      {"grid", 1200, 450,
       {{0.0, 1.0, 700, 400}, {-2.0, 0.98, 1450, 380}, {1.5, 1.02, 730, 700}, {3.0, 1.0, 1480, 720}}},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    const Outcome refined = Stitch(set, scene, dir, true);
    ASSERT_EQ(refined.result, JobResult::Success);
    for (std::size_t p = 0; p < set.views.size(); ++p) {
      EXPECT_GT(refined.report.placementState[p], 0);
      EXPECT_TRUE(refined.report.refinement.adjusted[p] || static_cast<int>(p) == refined.report.reference);
    }
    EXPECT_LT(refined.worst, 0.1);
  }
}

// Five pictures in a row, each tied only to its neighbours: registration
// adds their errors up along the row, the adjustment does not.
TEST(RefinePlacementTest, AChainThatDriftsWithoutTheRefinementDoesNotWithIt) {
  const std::string dir = ScratchDir("refine_chain");
  const RgbImage scene = TexturedImage(3000, 1300, 17);
  const Set chain = {"chain", 1200, 360,
                     {{0.0, 1.0, 650, 600}, {2.5, 1.03, 1100, 640}, {-2.0, 0.97, 1550, 600},
                      {3.0, 1.0, 2000, 560}, {-1.0, 1.04, 2450, 620}}};
  const Outcome plain = Stitch(chain, scene, dir, false);
  const Outcome refined = Stitch(chain, scene, dir, true);
  ASSERT_EQ(plain.result, JobResult::Success);
  ASSERT_EQ(refined.result, JobResult::Success);
  EXPECT_GT(plain.worst, 1.0) << plain.worst;
  EXPECT_LT(refined.worst, 0.1);
}

}  // namespace
