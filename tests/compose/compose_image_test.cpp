#include "compose/compose_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compose/compose_step.h"
#include "image/raster.h"
#include "tests/compose/mask_art.h"
#include "tests/compose/step_fixture.h"
#include "tests/support/baseline_lanes.h"
#include "tests/support/test_images.h"

namespace {

UniqueRaster Uniform(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t fourth) {
  UniqueRaster raster(CreateRaster(w, h));
  for (int k = 0; k < w * h; ++k) {
    std::uint8_t* p = raster->pixels + 4 * k;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = fourth;
  }
  return raster;
}

UniqueRaster FromRgb(const RgbImage& image, std::uint8_t fourth) {
  UniqueRaster raster(CreateRaster(image.width, image.height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* p = RasterPixel(raster.get(), y, x);
      const std::uint8_t* q = image.at(x, y);
      p[0] = q[2];
      p[1] = q[1];
      p[2] = q[0];
      p[3] = fourth;
    }
  }
  return raster;
}

AffineTransform Translation(float tx, float ty) { return AffineTransform{1, 0, tx, 0, 1, ty}; }

// A white canvas with an empty mask; canvas = mosaic - (offx, offy).
struct Scene {
  int CW, CH, offx, offy;
  UniqueRaster canvas;
  std::vector<std::uint8_t> mask;
  CanvasRowTables rows;
  Quad composed{};
  Scene(int cw, int ch, int ox = 0, int oy = 0)
      : CW(cw), CH(ch), offx(ox), offy(oy), canvas(Uniform(cw, ch, 255, 255, 255, 255)),
        mask(static_cast<size_t>(cw) * ch, 0) {}
  Canvas View() { return CanvasOver(canvas.get(), mask.data(), offx, offy, &rows); }
  void Place(const Raster* reference) {
    PlaceReferenceImage(reference, View());
    QuadFromBounds(0, reference->width - 1, 0, reference->height - 1, &composed);
  }
  // Places a reference of one colour.
  void PlaceUniform(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t fourth) {
    Place(Uniform(w, h, b, g, r, fourth).get());
  }
  void Compose(const Raster* image, const AffineTransform& mosaicToImage,
               const ComposeObserver* observer = nullptr) {
    ComposeImage(image, mosaicToImage, View(), &composed, observer);
  }
  const std::uint8_t* Pixel(int cx, int cy) const { return RasterPixel(canvas.get(), cy, cx); }
  std::uint8_t Mask(int cx, int cy) const { return mask[static_cast<size_t>(cy) * CW + cx]; }
};

// Records what the composition observer sees.
struct ObserverLog {
  std::vector<std::string> stages;
  std::vector<std::vector<std::uint8_t>> masks;
  const ComposeObserver observer{&Record, this};
  static void Record(void* context, const char* stage, const Canvas& canvas) {
    auto* log = static_cast<ObserverLog*>(context);
    log->stages.push_back(stage);
    log->masks.push_back(MaskBytes(canvas));
  }
  const std::vector<std::uint8_t>& Stage(const std::string& name) const {
    for (size_t i = 0; i < stages.size(); ++i)
      if (stages[i] == name) return masks[i];
    static const std::vector<std::uint8_t> none;
    return none;
  }
};

TEST(OverlapCost, Table) {
  // Equal difference d in every channel.
  const int cases[][2] = {{0, 0}, {7, 0}, {8, 1}, {44, 30}, {45, 131}, {211, 795}, {212, 800}, {255, 800}};
  for (const auto& c : cases) {
    const std::uint8_t d = static_cast<std::uint8_t>(c[0]);
    const std::uint8_t zero[3] = {0, 0, 0}, n[3] = {d, d, d};
    EXPECT_EQ(OverlapCost(n, zero), c[1]) << c[0];
    EXPECT_EQ(OverlapCost(zero, n), c[1]) << c[0];
  }
  // The channel differences are summed, then divided by 3 (truncating).
  const std::uint8_t a[3] = {100, 50, 0}, b[3] = {55, 100, 45};  // 45 + 50 + 45 = 140 -> 46
  EXPECT_EQ(OverlapCost(a, b), (46 * 46 >> 6) + 100);
  const std::uint8_t c1[3] = {0, 0, 0}, c2[3] = {134, 0, 0};  // 44 -> 30
  EXPECT_EQ(OverlapCost(c1, c2), 30);
}

TEST(SampleBilinear, InterpolatesAndExtrapolatesSlightly) {
  // Columns 100, 200, 30, 77 in blue; green the row index times 10.
  UniqueRaster image(CreateRaster(4, 3));
  const std::uint8_t column[4] = {100, 200, 30, 77};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = RasterPixel(image.get(), y, x);
      p[0] = column[x];
      p[1] = static_cast<std::uint8_t>(10 * y);
      p[2] = x == 0 ? 10 : 250;
      p[3] = 9;
    }
  std::uint8_t out[4] = {1, 2, 3, 42};
  SampleBilinear(image.get(), 1.0f, 2.0f, out);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[1], 20);
  EXPECT_EQ(out[3], 42);  // the fourth byte is not written

  SampleBilinear(image.get(), 0.5f, 0.5f, out);
  EXPECT_EQ(out[0], 150);
  EXPECT_EQ(out[1], 5);

  // sx = -0.3 at a whole row: 1.3 * P(0) - 0.3 * P(1), truncated and clamped.
  const double f = -0.3f;
  SampleBilinear(image.get(), -0.3f, 1.0f, out);
  EXPECT_EQ(out[0], static_cast<int>((1 - f) * 100 + f * 200));  // 69.99... -> 69
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(out[2], 0);  // 1.3 * 10 - 0.3 * 250 < 0
  image->pixels[0] = 250;
  image->pixels[4] = 0;
  SampleBilinear(image.get(), -0.3f, 0.0f, out);
  EXPECT_EQ(out[0], 255);  // 325 clamped

  // sx = W - 0.5 samples the last column only.
  SampleBilinear(image.get(), 3.5f, 1.0f, out);
  EXPECT_EQ(out[0], 77);
  // The last row likewise.
  SampleBilinear(image.get(), 2.0f, 2.75f, out);
  EXPECT_EQ(out[1], 20);
}

TEST(PlaceReferenceImage, CopiesAllFourBytesAtTheOffset) {
  UniqueRaster reference(CreateRaster(3, 2));
  for (int k = 0; k < 6 * 4; ++k) reference->pixels[k] = static_cast<std::uint8_t>(k + 1);
  Scene scene(20, 4, -10, 0);
  scene.Place(reference.get());
  EXPECT_EQ(std::memcmp(scene.Pixel(10, 0), RasterPixel(reference.get(), 0, 0), 4), 0);
  EXPECT_EQ(std::memcmp(scene.Pixel(12, 1), RasterPixel(reference.get(), 1, 2), 4), 0);
  int covered = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool inside = x >= 10 && x <= 12 && y <= 1;
      EXPECT_EQ(scene.Mask(x, y), inside ? 255 : 0);
      covered += inside;
      if (!inside) {
        EXPECT_EQ(scene.Pixel(x, y)[0], 255);
      }
    }
  EXPECT_EQ(covered, 6);
}

// Runs the first steps of a composition on the scene without the seam.
struct WarpRun {
  ComposeStep step;
  WarpRun(Scene& scene, const Raster* image, const AffineTransform& t) {
    BeginComposeStep(image, t, scene.View(), scene.composed, &step);
    WarpPass(image, t, &step);
  }
  std::int32_t Cost(int ux, int uy) const { return step.seamCostMap[uy * step.sw + ux]; }
};

TEST(WarpPass, InsideTestUsesStrictMargin) {
  UniqueRaster reference = Uniform(4, 4, 0, 0, 0, 255);
  UniqueRaster image = Uniform(8, 4, 10, 20, 30, 255);
  {
    // Mosaic x = 0 maps exactly to -0.49: outside.
    Scene scene(12, 4);
    scene.Place(reference.get());
    WarpRun run(scene, image.get(), Translation(-0.49f, 0));
    EXPECT_EQ(run.step.xmin, 0);
    EXPECT_EQ(scene.Mask(0, 1), 255);
    EXPECT_EQ(scene.Mask(1, 1), 254);  // 0.51: near the edge
    EXPECT_EQ(scene.Mask(2, 1), 100);
    EXPECT_EQ(RasterPixel(run.step.warpedImage.get(), 1, 0)[0], 255);
    EXPECT_EQ(RasterPixel(run.step.warpedImage.get(), 1, 0)[3], 255);
    EXPECT_EQ(RasterPixel(run.step.warpedImage.get(), 1, 1)[3], 0);
  }
  {
    // -0.3 is inside and extrapolates (here from a uniform picture).
    Scene scene(12, 4);
    scene.Place(reference.get());
    WarpRun run(scene, image.get(), Translation(-0.3f, 0));
    EXPECT_NE(scene.Mask(0, 1), 255);
    const std::uint8_t* n = RasterPixel(run.step.warpedImage.get(), 1, 0);
    EXPECT_EQ(n[0], 10);
    EXPECT_EQ(n[1], 20);
    EXPECT_EQ(n[2], 30);
    EXPECT_EQ(n[3], 0);
  }
}

TEST(WarpPass, FarEdgeTestAddsTheMarginInDoublePrecision) {
  // Mosaic x maps to sx = x - 3.2000002861 (exact in single precision); the
  // last column of the box, x = 10, maps to sx = 6.7999997139. With the
  // single-precision margin 1.2, sx + 1.2 is 7.99999976 in double precision,
  // so W = 8 is not reached; rounded to single precision the sum would be 8
  // and the pixel would count as near the edge.
  UniqueRaster image = Uniform(8, 16, 40, 40, 40, 255);
  Scene scene(16, 16);
  scene.PlaceUniform(16, 16, 40, 40, 40, 255);
  WarpRun run(scene, image.get(), Translation(-6710887.0f / 2097152.0f, 0));
  ASSERT_EQ(run.step.xmin, 3);
  ASSERT_EQ(run.step.xmax, 10);
  EXPECT_EQ(scene.Mask(3, 8), 254);   // sx = -0.2
  EXPECT_EQ(scene.Mask(4, 8), 254);   // sx = 0.8
  EXPECT_EQ(scene.Mask(5, 8), 100);   // sx = 1.8
  EXPECT_EQ(scene.Mask(10, 8), 100);  // sx = 6.8, not near the far edge
}

TEST(WarpPass, RingCodesAndCandidates) {
  // Reference 16 x 16; new picture 8 x 8 at mosaic (12, 4).
  UniqueRaster image = Uniform(8, 8, 50, 60, 70, 255);
  Scene scene(20, 16);
  scene.PlaceUniform(16, 16, 50, 60, 70, 255);
  WarpRun run(scene, image.get(), Translation(-12, -4));
  EXPECT_EQ(run.step.ox0, 12);
  EXPECT_EQ(run.step.oy0, 4);
  EXPECT_EQ(run.step.sw, 4);
  EXPECT_EQ(run.step.sh, 8);
  std::vector<std::string> expected;
  for (int y = 0; y < 16; ++y) {
    if (y < 4 || y > 11) expected.push_back("MMMMMMMMMMMMMMMM....");
    else if (y == 4 || y == 11) expected.push_back("MMMMMMMMMMMMoooo1111");
    else expected.push_back("MMMMMMMMMMMMo__n1111");
  }
  // Left and top edge: sx, sy < 1; bottom edge: H <= sy + 1.2; right column
  // of the overlap: next to the not-yet-covered column 16.
  EXPECT_EQ(ArtOfMask(scene.mask.data(), scene.CW, scene.CH), expected);
  // Candidates are on the border of the composed area and near the edge.
  ASSERT_EQ(run.step.candidates->count, 2);
  EXPECT_EQ(run.step.candidates->point[0].x, 15);
  EXPECT_EQ(run.step.candidates->point[0].y, 4);
  EXPECT_EQ(run.step.candidates->point[1].x, 15);
  EXPECT_EQ(run.step.candidates->point[1].y, 11);
}

TEST(WarpPass, CostsAndCrossesAroundTheRings) {
  // Reference 40 x 40 black; new picture 32 x 16 of gray 45 at (20, 8):
  // overlap x 20..39, y 8..23.
  UniqueRaster image = Uniform(32, 16, 45, 45, 45, 255);
  Scene scene(52, 40);
  scene.PlaceUniform(40, 40, 0, 0, 0, 255);
  WarpRun run(scene, image.get(), Translation(-20, -8));
  ASSERT_EQ(run.step.sw, 20);
  ASSERT_EQ(run.step.sh, 16);
  // Far from the rings a cell holds its own cost (45 -> 131); the arms of
  // the crosses pointing down and right are overwritten by later visits.
  EXPECT_EQ(run.Cost(5, 3), 131);
  EXPECT_EQ(run.Cost(9, 1), 131);
  // The left arms of the right ring and the up arms of the bottom ring stay.
  EXPECT_EQ(run.Cost(15, 3), 1000);
  EXPECT_EQ(run.Cost(10, 3), 1000);
  EXPECT_EQ(run.Cost(5, 10), 1000);
  EXPECT_EQ(run.Cost(5, 6), 1000);
  EXPECT_EQ(run.Cost(5, 5), 131);
  EXPECT_EQ(run.Cost(0, 3), 1000);
  EXPECT_EQ(run.Cost(5, 0), 1000);
}

TEST(WarpPass, OverlapOnCanvasBorderIsOnBorder) {
  // The new picture reaches past every side of a canvas that the reference
  // fills; only positions inside the canvas are visited, none is near the
  // new picture's edge, and the canvas border becomes the new ring.
  UniqueRaster image = Uniform(20, 20, 9, 9, 9, 255);
  Scene scene(10, 10);
  scene.PlaceUniform(10, 10, 0, 0, 0, 255);
  WarpRun run(scene, image.get(), Translation(5, 5));
  std::vector<std::string> expected(10, "n________n");
  expected[0] = expected[9] = "nnnnnnnnnn";
  EXPECT_EQ(ArtOfMask(scene.mask.data(), 10, 10), expected);
  EXPECT_EQ(run.step.candidates->count, 0);
}

TEST(WarpPass, CandidateListKeepsTheFirst5000) {
  UniqueRaster image = Uniform(10, 5100, 0, 0, 0, 255);
  Scene scene(11, 5100);
  scene.PlaceUniform(2, 5100, 0, 0, 0, 255);
  WarpRun run(scene, image.get(), Translation(-1, 0));
  ASSERT_EQ(run.step.candidates->count, kEndpointCandidateLimit);
  EXPECT_EQ(run.step.candidates->point[0].x, 1);
  EXPECT_EQ(run.step.candidates->point[0].y, 0);
  EXPECT_EQ(run.step.candidates->point[4999].x, 1);
  EXPECT_EQ(run.step.candidates->point[4999].y, 4999);
}

// A picture of noise in all four bytes (the fourth byte too, which the
// warp pass must drop), of four levels: equal neighbours are frequent, and
// a sample between equal values is where a weight rounded differently shows
// (one less after the truncation).
UniqueRaster Noise(int w, int h, std::uint32_t seed) {
  UniqueRaster raster(CreateRaster(w, h));
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(w) * h * 4; ++k) {
    seed = seed * 1664525u + 1013904223u;
    raster->pixels[k] = static_cast<std::uint8_t>(85 * (seed >> 30));
  }
  return raster;
}

// A warp of a noise picture over a noise mosaic of refW x refH at the
// mosaic origin, on a canvas at (offx, offy).
struct LanesCase {
  const char* what;
  int w, h;
  AffineTransform mosaicToImage;
  int sceneW, sceneH, offx, offy, refW, refH;
};

std::vector<LanesCase> LanesCases() {
  const float c3 = std::cos(0.3f), s3 = std::sin(0.3f), c11 = std::cos(1.1f), s11 = std::sin(1.1f);
  std::vector<LanesCase> cases = {
      {"fractional translation", 37, 23, {1, 0, -3.37f, 0, 1, -5.81f}, 48, 40, 0, 0, 20, 30},
      {"rotation", 41, 29, {c3, s3, -6.5f, -s3, c3, 4.25f}, 64, 56, 0, 0, 30, 25},
      {"steep rotation, box beyond the canvas", 50, 30, {c11, s11, -20.3f, -s11, c11, 31.7f}, 40,
       36, -3, -2, 24, 40},
      {"half turn", 19, 13, {-1, 0, 22.6f, 0, -1, 15.45f}, 30, 24, 0, 0, 12, 10},
      {"minified", 64, 48, {1.6f, 0, -7.3f, 0, 1.6f, -3.1f}, 50, 40, 0, 0, 25, 20},
      {"magnified", 15, 11, {0.59f, 0, -1.7f, 0, 0.59f, -0.35f}, 36, 30, 0, 0, 14, 22},
      {"shear", 33, 21, {1, 0.35f, -2.5f, 0.12f, 1, -1.25f}, 48, 36, 0, 0, 18, 18},
  };
  // Widths and heights around the edges of vector blocks, placed with a
  // fractional shift so that the first column and row extrapolate.
  for (int w : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17})
    cases.push_back({"narrow", w, 9 - w % 4, {1, 0, -1.25f, 0, 1, -1.3f}, 28, 14, 0, 0, 6, 14});
  return cases;
}

// Everything the warp pass writes, on the lanes SetWideLanesForTests leaves.
struct WarpOutcome {
  std::vector<std::uint8_t> warped, mask;
  std::vector<std::int32_t> costs;
  std::vector<std::int32_t> candidates;
  int warpedPixels = 0;
};

WarpOutcome WarpOutcomeOf(const LanesCase& c) {
  UniqueRaster image = Noise(c.w, c.h, static_cast<std::uint32_t>(c.w * 131 + c.h));
  UniqueRaster reference = Noise(c.refW, c.refH, 77);
  Scene scene(c.sceneW, c.sceneH, c.offx, c.offy);
  scene.Place(reference.get());
  WarpRun run(scene, image.get(), c.mosaicToImage);
  WarpOutcome out;
  const Raster* warped = run.step.warpedImage.get();
  out.warped.assign(warped->pixels, warped->pixels + static_cast<std::size_t>(warped->width) * warped->height * 4);
  out.mask = scene.mask;
  if (run.step.seamCostMap != nullptr)
    out.costs.assign(run.step.seamCostMap.get(),
                     run.step.seamCostMap.get() + static_cast<std::size_t>(run.step.sw) * run.step.sh);
  for (int k = 0; k < run.step.candidates->count; ++k) {
    out.candidates.push_back(run.step.candidates->point[k].x);
    out.candidates.push_back(run.step.candidates->point[k].y);
  }
  for (std::uint8_t code : scene.mask) out.warpedPixels += code != 0 && code != 255;
  return out;
}

TEST(WarpPass, WideLanesGiveTheBaselineBitsBitForBit) {
  if (!AvxLanes()) GTEST_SKIP() << "no AVX on this processor or build: the wide lanes are not used";
  for (const LanesCase& c : LanesCases()) {
    const std::string what = std::string(c.what) + ", " + std::to_string(c.w) + " x " + std::to_string(c.h);
    const WarpOutcome wide = WarpOutcomeOf(c);
    WarpOutcome narrow;
    {
      const BaselineLanes baseline;
      narrow = WarpOutcomeOf(c);
    }
    ASSERT_GT(wide.warpedPixels, 0) << what;
    EXPECT_EQ(wide.warped, narrow.warped) << what;
    EXPECT_EQ(wide.mask, narrow.mask) << what;
    EXPECT_EQ(wide.costs, narrow.costs) << what;
    EXPECT_EQ(wide.candidates, narrow.candidates) << what;
  }
}

bool OnlyCodes(const std::vector<std::uint8_t>& mask, std::vector<int> allowed) {
  for (std::uint8_t v : mask) {
    bool ok = false;
    for (int a : allowed) ok = ok || v == a;
    if (!ok) return false;
  }
  return true;
}

TEST(ComposeImage, SideBySideWithSeam) {
  // Two crops of one picture, the second 30 pixels to the right.
  const RgbImage whole = TexturedImage(90, 40, 7);
  UniqueRaster reference = FromRgb(Crop(whole, 0, 0, 60, 40), 0x7F);
  UniqueRaster image = FromRgb(Crop(whole, 30, 0, 60, 40), 0x11);
  Scene scene(90, 40);
  scene.Place(reference.get());
  const std::vector<std::uint8_t> before(scene.canvas->pixels, scene.canvas->pixels + 90 * 40 * 4);
  ObserverLog log;
  scene.Compose(image.get(), Translation(-30, 0), &log.observer);

  EXPECT_EQ(log.stages, (std::vector<std::string>{"warp", "seam", "split"}));
  const auto& seam = log.Stage("seam");
  int seamPixels = 0;
  for (std::uint8_t v : seam) seamPixels += v == 128;
  EXPECT_GE(seamPixels, 40);  // the seam crosses the overlap from top to bottom
  EXPECT_TRUE(OnlyCodes(log.Stage("split"), {0, 1, 2, 254, 255}));

  EXPECT_TRUE(OnlyCodes(scene.mask, {255}));
  EXPECT_EQ(QuadMinX(scene.composed), 0);
  EXPECT_EQ(QuadMaxX(scene.composed), 89);
  EXPECT_EQ(QuadMinY(scene.composed), 0);
  EXPECT_EQ(QuadMaxY(scene.composed), 39);
  // Outline stays axis-aligned.
  EXPECT_EQ(scene.composed.corner[1].x, 89);
  EXPECT_EQ(scene.composed.corner[1].y, 0);
  EXPECT_EQ(scene.composed.corner[3].x, 0);
  EXPECT_EQ(scene.composed.corner[3].y, 39);

  double diff = 0;
  int count = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 90; ++x) {
      const std::uint8_t* p = scene.Pixel(x, y);
      const std::uint8_t* q = whole.at(x, y);
      if (x < 30) {
        // Left of the overlap the reference is untouched.
        EXPECT_EQ(std::memcmp(p, &before[(y * 90 + x) * 4], 4), 0);
      } else if (x >= 60) {
        // New-only pixels are copied exactly, with the canvas' fourth byte.
        EXPECT_EQ(p[0], q[2]);
        EXPECT_EQ(p[1], q[1]);
        EXPECT_EQ(p[2], q[0]);
        EXPECT_EQ(p[3], 255);
      } else {
        EXPECT_EQ(p[3], 0x7F);  // the reference's fourth byte stays
        for (int k = 0; k < 3; ++k) diff += std::abs(p[k] - q[2 - k]);
        count += 3;
      }
    }
  }
  EXPECT_LT(diff / count, 3.0);
}

TEST(ComposeImage, NewPictureInsideComposedAreaKeepsTheMosaic) {
  // No overlap pixel touches the border of the composed area: no candidate,
  // no seam; the border of the rectangle is the old ring, so the open
  // pixels keep the mosaic.
  UniqueRaster image = Uniform(10, 10, 200, 210, 220, 255);
  Scene scene(40, 40);
  scene.PlaceUniform(40, 40, 10, 20, 30, 255);
  ObserverLog log;
  scene.Compose(image.get(), Translation(-15, -15), &log.observer);
  EXPECT_EQ(log.stages, (std::vector<std::string>{"warp", "split"}));
  const auto& split = log.Stage("split");
  for (int y = 16; y <= 23; ++y)
    for (int x = 16; x <= 23; ++x) EXPECT_EQ(split[y * 40 + x], 255) << x << "," << y;
  EXPECT_EQ(split[15 * 40 + 20], 254);
  EXPECT_TRUE(OnlyCodes(scene.mask, {255}));
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (x < 15 || x > 24 || y < 15 || y > 24 || (x > 15 && x < 24 && y > 15 && y < 24)) {
        EXPECT_EQ(scene.Pixel(x, y)[0], 10) << x << "," << y;
      }
    }
  }
}

TEST(ComposeImage, ComposedAreaInsideNewPictureEndsUncovered) {
  // The reference lies inside the new picture, away from its edges: the
  // border of the composed area is the new ring, the open pixels get 0 and
  // keep the mosaic's colours, uncovered.
  UniqueRaster image = Uniform(30, 30, 200, 210, 220, 255);
  Scene scene(30, 30, -10, -10);
  scene.PlaceUniform(10, 10, 10, 20, 30, 255);
  scene.Compose(image.get(), Translation(10, 10));
  for (int cy = 0; cy < 30; ++cy) {
    for (int cx = 0; cx < 30; ++cx) {
      const bool open = cx >= 11 && cx <= 18 && cy >= 11 && cy <= 18;
      EXPECT_EQ(scene.Mask(cx, cy), open ? 0 : 255) << cx << "," << cy;
      if (open) {
        EXPECT_EQ(scene.Pixel(cx, cy)[0], 10);
      }
      if (cx < 10 || cx > 19 || cy < 10 || cy > 19) {
        EXPECT_EQ(scene.Pixel(cx, cy)[0], 200);
      }
    }
  }
  EXPECT_EQ(QuadMinX(scene.composed), -10);
  EXPECT_EQ(QuadMaxX(scene.composed), 19);
}

TEST(ComposeImage, BoxMissingTheComposedBoxIsCopiedWithoutBlending) {
  const RgbImage texture = TexturedImage(10, 10, 3);
  UniqueRaster image = FromRgb(texture, 0x22);
  Scene scene(30, 10);
  scene.PlaceUniform(10, 10, 10, 20, 30, 0x40);
  scene.Compose(image.get(), Translation(-20, 0));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 30; ++x) {
      EXPECT_EQ(scene.Mask(x, y), x < 10 || x >= 20 ? 255 : 0);
      const std::uint8_t* p = scene.Pixel(x, y);
      if (x < 10) {
        EXPECT_EQ(p[0], 10);
        EXPECT_EQ(p[3], 0x40);
      } else if (x < 20) {
        EXPECT_EQ(p[0], 255);
      } else {
        const std::uint8_t* q = texture.at(x - 20, y);
        EXPECT_EQ(p[0], q[2]);
        EXPECT_EQ(p[1], q[1]);
        EXPECT_EQ(p[2], q[0]);
        EXPECT_EQ(p[3], 255);
      }
    }
  }
  EXPECT_EQ(QuadMinX(scene.composed), 0);
  EXPECT_EQ(QuadMaxX(scene.composed), 29);
  EXPECT_EQ(QuadMaxY(scene.composed), 9);
}

TEST(ComposeImage, PositionsMappingOutsideLeaveCanvasAndMaskAlone) {
  // A rotated picture: the corners of its box map outside it.
  UniqueRaster image = Uniform(30, 30, 200, 210, 220, 255);
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  // mosaic -> image: rotation about (15, 15), then 12 pixels to the right.
  const AffineTransform t{c, s, 15 - 15 * c - 15 * s - 12, -s, c, 15 + 15 * s - 15 * c};
  Scene scene(60, 50, -5, -10);
  scene.PlaceUniform(30, 30, 10, 20, 30, 255);
  scene.Compose(image.get(), t);
  Quad outline;
  QuadFromBounds(0, 29, 0, 29, &outline);
  AffineTransform inverse;
  InvertTransform(t, &inverse);
  TransformQuad(&outline, inverse);
  int untouched = 0;
  for (int cy = 0; cy < 50; ++cy) {
    for (int cx = 0; cx < 60; ++cx) {
      const int x = cx + scene.offx, y = cy + scene.offy;
      const FloatPoint p = TransformPoint(t, static_cast<float>(x), static_cast<float>(y));
      const bool inBox = x >= QuadMinX(outline) && x <= QuadMaxX(outline) && y >= QuadMinY(outline) &&
                         y <= QuadMaxY(outline);
      const bool inside = inBox && p.x > -0.49f && p.x < 30 && p.y > -0.49f && p.y < 30;
      const bool reference = x >= 0 && x < 30 && y >= 0 && y < 30;
      if (!inside && !reference) {
        EXPECT_EQ(scene.Mask(cx, cy), 0);
        EXPECT_EQ(scene.Pixel(cx, cy)[0], 255);
        ++untouched;
      }
      if (inside && !reference) {
        EXPECT_EQ(scene.Mask(cx, cy), 255);
      }
    }
  }
  EXPECT_GT(untouched, 0);
}

TEST(ComposeImage, PicturesOfOneGreyComposeIntoThatGrey) {
  // A small grid: the reference, one picture to its right, and two below
  // that reach under both, each turned a little. The turned pictures do not
  // fill their boxes (white corners in the warped copy), and the third and
  // fourth overlap rectangles hold canvas that nothing covers yet. Every
  // picture shows the same grey, which bilinear sampling keeps exactly, so
  // whatever the seams, every covered pixel must stay that grey: white from
  // outside the pictures must not reach the blend.
  const std::uint8_t grey[3] = {90, 120, 150};
  struct Placement {
    int width, height;
    float degrees, tx, ty;  // picture -> mosaic: turn about the origin, then shift
  };
  const Placement placements[] = {
      {120, 90, 0.8f, 100, 4}, {150, 90, -1.2f, 30, 76}, {110, 80, 0.5f, 150, 72}};
  Scene scene(300, 190, -20, -10);
  scene.PlaceUniform(120, 90, grey[0], grey[1], grey[2], 0x40);
  int step = 0;
  for (const Placement& p : placements) {
    SCOPED_TRACE("step " + std::to_string(++step));
    const float a = p.degrees * 3.14159265f / 180.0f;
    const AffineTransform toMosaic{std::cos(a), -std::sin(a), p.tx, std::sin(a), std::cos(a), p.ty};
    AffineTransform mosaicToImage;
    InvertTransform(toMosaic, &mosaicToImage);
    UniqueRaster image = Uniform(p.width, p.height, grey[0], grey[1], grey[2], 0);
    scene.Compose(image.get(), mosaicToImage);
    int covered = 0, wrong = 0, worst = 0;
    for (int cy = 0; cy < scene.CH; ++cy) {
      for (int cx = 0; cx < scene.CW; ++cx) {
        if (scene.Mask(cx, cy) != 255) continue;
        ++covered;
        const std::uint8_t* px = scene.Pixel(cx, cy);
        for (int k = 0; k < 3; ++k) {
          if (px[k] == grey[k]) continue;
          worst = std::max(worst, std::abs(px[k] - grey[k]));
          if (++wrong <= 3)
            ADD_FAILURE() << "byte " << k << " at canvas " << cx << "," << cy << " is " << int(px[k]);
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "bytes off the grey, by up to " << worst;
    EXPECT_GT(covered, 120 * 90);
  }
}

}  // namespace

namespace {

TEST(ComposeImage, PictureWithoutPixelsChangesNothing) {
  UniqueRaster empty(CreateRaster(0, 5));
  Scene scene(8, 4);
  scene.PlaceUniform(4, 4, 10, 20, 30, 255);
  const std::vector<std::uint8_t> mask = scene.mask;
  scene.Compose(empty.get(), Translation(0.3f, 0));
  EXPECT_EQ(scene.mask, mask);
  EXPECT_EQ(QuadMaxX(scene.composed), 3);
  std::uint8_t out[3] = {7, 7, 7};
  SampleBilinear(empty.get(), -0.2f, 0.0f, out);
  EXPECT_EQ(out[0], 0);
}

TEST(ComposeImage, PictureFarOutsideTheCanvasChangesNothing) {
  // A transform that puts the picture 2^30 + 128 pixels to the left: its
  // box runs from -1073741952 to the extrema's floor -2^30, and the sum of
  // the two bounds does not fit in 32 bits (the sanitizer build checks the
  // centre arithmetic). Nothing of it lies in the canvas.
  UniqueRaster image = Uniform(6, 4, 200, 210, 220, 255);
  Scene scene(8, 4);
  scene.PlaceUniform(4, 4, 10, 20, 30, 255);
  const std::vector<std::uint8_t> mask = scene.mask;
  const std::vector<std::uint8_t> pixels(scene.canvas->pixels, scene.canvas->pixels + 8 * 4 * 4);
  const AffineTransform far = Translation(1073741952.0f, 0);
  ComposeStep step;
  BeginComposeStep(image.get(), far, scene.View(), scene.composed, &step);
  ASSERT_EQ(step.xmin, -1073741952);
  ASSERT_EQ(step.xmax, -1073741824);
  EXPECT_EQ(step.newCentre.x, -1073741888);
  scene.Compose(image.get(), far);
  EXPECT_EQ(scene.mask, mask);
  EXPECT_EQ(std::vector<std::uint8_t>(scene.canvas->pixels, scene.canvas->pixels + 8 * 4 * 4), pixels);
  EXPECT_EQ(QuadMinX(scene.composed), -1073741952);
  EXPECT_EQ(QuadMaxX(scene.composed), 3);
}

}  // namespace
