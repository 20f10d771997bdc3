// Placing a point to a fraction of a pixel: a textured picture and a copy
// turned, scaled and shifted by known amounts, patches cut from both as the
// job cuts them, and the point the copy shows found on the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/patch_alignment.h"
#include "tests/support/test_images.h"

namespace {

constexpr int kRadius = kMaxPatchRadius;
constexpr int kSide = 2 * kRadius + 1;
constexpr int kSearch = kRadius - kTemplateRadius - kPatchMargin;

// A patch of gray samples centred on (cx, cy), as the job cuts them.
struct Patch {
  std::vector<std::uint8_t> samples;
  PatchView view;
};

Patch CutPatch(const RgbImage& image, int cx, int cy) {
  Patch patch;
  patch.samples.assign(kSide * kSide, 0);
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u) {
      const int x = cx - kRadius + u, y = cy - kRadius + v;
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      const std::uint8_t* p = image.at(x, y);
      patch.samples[v * kSide + u] = static_cast<std::uint8_t>((p[0] + p[1] + p[2] + 1) / 3);
    }
  patch.view = ViewOf(patch.samples.data(), cx, cy, kRadius, image.width, image.height);
  return patch;
}

struct Case {
  const char* name;
  double degrees, scale;
  double shiftX, shiftY;  // copy to original, besides the turn
  // Where the first patch is centred, off the true point (whole pixels).
  int offX, offY;
  bool found;
};

TEST(AlignPatchTest, FindsTheTruePointToAFractionOfAPixel) {
  const RgbImage original = TexturedImage(240, 240, 21);
  const Case cases[] = {
      {"fractions only", 0.0, 1.0, 0.3, -0.7, 0, 0, true},
      {"turned and scaled", 4.0, 1.05, 0.45, 0.2, 0, 0, true},
      {"turned the other way, smaller", -5.0, 0.95, -0.25, 0.6, 2, -3, true},
      {"far off the patch centre", 2.0, 1.0, 0.1, 0.1, 6, 5, true},
      {"beyond the search", 0.0, 1.0, 0.0, 0.0, kSearch + 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double angle = c.degrees * 3.14159265358979323846 / 180.0;
    // copy (x, y) shows original (a x + b y + e, -b x + a y + f).
    const double a = c.scale * std::cos(angle), b = c.scale * std::sin(angle);
    const double e = 120.0 - (a * 120.0 + b * 120.0) + c.shiftX;
    const double f = 120.0 - (-b * 120.0 + a * 120.0) + c.shiftY;
    const float warp[6] = {static_cast<float>(a), static_cast<float>(b), static_cast<float>(e),
                           static_cast<float>(-b), static_cast<float>(a), static_cast<float>(f)};
    const RgbImage copy = WarpImage(original, 240, 240, warp);
    int found = 0, tried = 0, close = 0;
    double worst = 0.0;
    // Points on a grid of the copy's middle: most lie on texture.
    for (int qy = 90; qy <= 150; qy += 12)
      for (int qx = 90; qx <= 150; qx += 12) {
        const double tx = a * qx + b * qy + e, ty = -b * qx + a * qy + f;
        const int cx = static_cast<int>(std::floor(tx + 0.5)) + c.offX;
        const int cy = static_cast<int>(std::floor(ty + 0.5)) + c.offY;
        const Patch first = CutPatch(original, cx, cy);
        const Patch second = CutPatch(copy, qx, qy);
        const PatchAlignment r =
            AlignPatch(first.view, second.view, qx, qy, SimilarityLinear{a, b});
        ++tried;
        if (!r.found) continue;
        ++found;
        const double error = std::hypot(r.x - tx, r.y - ty);
        worst = std::max(worst, error);
        close += error < 0.1;
      }
    if (c.found) {
      EXPECT_GE(found, tried * 3 / 4);
      // The copy is itself a bilinear resampling, and the texture has flat
      // shapes whose only structure may be a corner far from the point: a
      // few hundredths of a pixel remain, a few tenths on some points.
      EXPECT_GE(close, found * 4 / 5);
      EXPECT_LT(worst, 0.5);
    } else {
      EXPECT_EQ(found, 0);
    }
  }
}

TEST(AlignPatchTest, PatchesGrowWithTheWorkingScale) {
  EXPECT_EQ(PatchRadiusFor(1.0f), kMinPatchRadius);
  // 2 (1.44 rounded up) + 2 pixels of search.
  EXPECT_EQ(PatchRadiusFor(1.44f), kTemplateRadius + 4 + kPatchMargin);
  EXPECT_EQ(PatchRadiusFor(6.0f), kTemplateRadius + 8 + kPatchMargin);
  EXPECT_EQ(PatchRadiusFor(12.0f), kMaxPatchRadius);
  // The view knows which part of a patch at the picture's corner is on it.
  const std::vector<std::uint8_t> samples(kSide * kSide, 0);
  const PatchView corner = ViewOf(samples.data(), 3, 5, kRadius, 100, 80);
  EXPECT_EQ(corner.x0, kRadius - 3);
  EXPECT_EQ(corner.y0, kRadius - 5);
  EXPECT_EQ(corner.x1, 2 * kRadius);
  const PatchView far = ViewOf(samples.data(), 98, 79, kRadius, 100, 80);
  EXPECT_EQ(far.x0, 0);
  EXPECT_EQ(far.x1, kRadius + 1);
  EXPECT_EQ(far.y1, kRadius);
}

TEST(AlignPatchTest, RefusesFlatPatchesStraightEdgesAndThePictureBorder) {
  RgbImage flat;
  flat.width = flat.height = 80;
  flat.rgb.assign(80 * 80 * 3, 90);
  // Vertical stripes: a position across them, none along them.
  RgbImage stripes = flat;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      for (int k = 0; k < 3; ++k) stripes.at(x, y)[k] = (x / 3) % 2 ? 200 : 30;
  const RgbImage textured = TexturedImage(80, 80, 5);
  const SimilarityLinear same{1.0, 0.0};
  for (const RgbImage* image : {&flat, &stripes}) {
    const Patch patch = CutPatch(*image, 40, 40);
    EXPECT_FALSE(AlignPatch(patch.view, patch.view, 40.3, 39.8, same).found);
  }
  // Near the edge the neighbourhood leaves the picture.
  const Patch edge = CutPatch(textured, 4, 40);
  EXPECT_FALSE(AlignPatch(edge.view, edge.view, 4.0, 40.0, same).found);
  const Patch inside = CutPatch(textured, 40, 40);
  const PatchAlignment self = AlignPatch(inside.view, inside.view, 40.0, 40.0, same);
  ASSERT_TRUE(self.found);
  EXPECT_NEAR(self.x, 40.0, 1e-6);
  EXPECT_NEAR(self.y, 40.0, 1e-6);
}

}  // namespace
