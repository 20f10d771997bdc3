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

// A patch of blue + green + red sums centred on (cx, cy); pixels beyond the
// picture are kOutsidePicture.
std::vector<std::uint16_t> CutPatch(const RgbImage& image, int cx, int cy) {
  std::vector<std::uint16_t> patch(kPatchSamples, kOutsidePicture);
  for (int v = 0; v < kPatchSide; ++v)
    for (int u = 0; u < kPatchSide; ++u) {
      const int x = cx - kPatchRadius + u, y = cy - kPatchRadius + v;
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      const std::uint8_t* p = image.at(x, y);
      patch[v * kPatchSide + u] = static_cast<std::uint16_t>(p[0] + p[1] + p[2]);
    }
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
      {"beyond the search", 0.0, 1.0, 0.0, 0.0, kSearchRadius + 2, 0, false},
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
        const std::vector<std::uint16_t> first = CutPatch(original, cx, cy);
        const std::vector<std::uint16_t> second = CutPatch(copy, qx, qy);
        const PatchAlignment r = AlignPatch(PatchView{first.data(), cx, cy},
                                            PatchView{second.data(), qx, qy}, qx, qy,
                                            SimilarityLinear{a, b});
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
      // few hundredths of a pixel remain, a few tenths on a few points.
      EXPECT_GE(close, found * 9 / 10);
      EXPECT_LT(worst, 0.5);
    } else {
      EXPECT_EQ(found, 0);
    }
  }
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
    const std::vector<std::uint16_t> patch = CutPatch(*image, 40, 40);
    EXPECT_FALSE(AlignPatch(PatchView{patch.data(), 40, 40}, PatchView{patch.data(), 40, 40}, 40.3,
                            39.8, same)
                     .found);
  }
  // Near the edge the neighbourhood leaves the picture.
  const std::vector<std::uint16_t> edge = CutPatch(textured, 4, 40);
  EXPECT_FALSE(
      AlignPatch(PatchView{edge.data(), 4, 40}, PatchView{edge.data(), 4, 40}, 4.0, 40.0, same).found);
  const std::vector<std::uint16_t> inside = CutPatch(textured, 40, 40);
  const PatchAlignment self =
      AlignPatch(PatchView{inside.data(), 40, 40}, PatchView{inside.data(), 40, 40}, 40.0, 40.0, same);
  ASSERT_TRUE(self.found);
  EXPECT_NEAR(self.x, 40.0, 1e-6);
  EXPECT_NEAR(self.y, 40.0, 1e-6);
}

}  // namespace
