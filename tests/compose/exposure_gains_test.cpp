#include "compose/exposure_gains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "image/raster.h"

namespace {

// An overlap of pictures i and j measured on a scene of the given mean
// colour, picture k showing the scene times its exposure[k].
OverlapSums SceneOverlap(int i, int j, std::int64_t count, const double scene[3],
                         const std::vector<double>& exposure) {
  OverlapSums o{i, j, count, {0, 0, 0}, {0, 0, 0}};
  for (int k = 0; k < 3; ++k) {
    o.sumI[k] = std::llround(count * scene[k] * exposure[i]);
    o.sumJ[k] = std::llround(count * scene[k] * exposure[j]);
  }
  return o;
}

// Largest difference, in grey levels, of the two compensated means over
// every overlap and channel.
double WorstMismatch(const std::vector<OverlapSums>& overlaps, const std::vector<ChannelGains>& g) {
  double worst = 0;
  for (const OverlapSums& o : overlaps)
    for (int k = 0; k < 3; ++k) {
      const double mi = g[o.i].gain[k] * o.sumI[k] / o.count;
      const double mj = g[o.j].gain[k] * o.sumJ[k] / o.count;
      worst = std::max(worst, std::fabs(mi - mj));
    }
  return worst;
}

const double kSky[3] = {180, 140, 110};
const double kRock[3] = {90, 110, 130};
const double kGrass[3] = {60, 120, 70};

// A chain of four pictures, 0-1-2-3, with the exposures of a handheld pan:
// every overlap comes out equal, and the gains keep their common level
// near 1.
TEST(ExposureGainsTest, ChainComesOutEqual) {
  const std::vector<double> exposure = {0.91, 1.21, 0.95, 0.81};
  const std::vector<OverlapSums> overlaps = {SceneOverlap(0, 1, 5000, kSky, exposure),
                                             SceneOverlap(1, 2, 9000, kRock, exposure),
                                             SceneOverlap(2, 3, 3000, kGrass, exposure)};
  const std::vector<ChannelGains> g = SolveGains(4, overlaps);
  EXPECT_LT(WorstMismatch(overlaps, g), 0.15);
  for (int k = 0; k < 3; ++k) {
    // The ratios are the exposures' inverse ratios.
    for (int i = 1; i < 4; ++i)
      EXPECT_NEAR(g[i].gain[k] * exposure[i] / (g[0].gain[k] * exposure[0]), 1.0, 2e-3);
    double mean = 0;
    for (int i = 0; i < 4; ++i) mean += g[i].gain[k] / 4;
    EXPECT_NEAR(mean, 1.0, 0.1);
  }
}

// A closed loop 0-1-2-3-0 and a diagonal. Consistent measurements are met
// exactly; one overlap measured 4 % off is shared out over the loop rather
// than left on one seam.
TEST(ExposureGainsTest, ClosedLoopSharesAnInconsistency) {
  const std::vector<double> exposure = {1.0, 0.8, 1.1, 0.9};
  std::vector<OverlapSums> overlaps = {
      SceneOverlap(0, 1, 4000, kSky, exposure), SceneOverlap(1, 2, 4000, kRock, exposure),
      SceneOverlap(2, 3, 4000, kGrass, exposure), SceneOverlap(0, 3, 4000, kRock, exposure),
      SceneOverlap(0, 2, 1000, kSky, exposure)};
  EXPECT_LT(WorstMismatch(overlaps, SolveGains(4, overlaps)), 0.15);

  for (int k = 0; k < 3; ++k) overlaps[3].sumJ[k] = std::llround(overlaps[3].sumJ[k] * 1.04);
  const double whole = 0.04 * kRock[0] * exposure[3];  // the error on one seam, blue
  const std::vector<ChannelGains> g = SolveGains(4, overlaps);
  const double worst = WorstMismatch(overlaps, g);
  EXPECT_GT(worst, 0.5);
  EXPECT_LT(worst, 0.6 * whole);
}

// Pictures without overlaps (left out, or the only one) keep the gain 1;
// gains stay within their bounds.
TEST(ExposureGainsTest, PicturesWithoutOverlapsKeepUnity) {
  const std::vector<double> exposure = {1.0, 1.0, 0.7};
  const std::vector<OverlapSums> overlaps = {SceneOverlap(0, 2, 2000, kSky, exposure)};
  const std::vector<ChannelGains> g = SolveGains(3, overlaps);
  EXPECT_TRUE(IsUnity(g[1]));
  EXPECT_FALSE(IsUnity(g[0]));
  EXPECT_TRUE(IsUnity(SolveGains(1, {})[0]));

  const std::vector<double> extreme = {1.0, 0.02};
  const std::vector<ChannelGains> bounded =
      SolveGains(2, {SceneOverlap(0, 1, 100, kSky, extreme)});
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(bounded[1].gain[k], kMinGain);
    EXPECT_LE(bounded[1].gain[k], kMaxGain);
  }
}

// A working copy of uniform colour, 'scale' full-size pixels per pixel.
struct Copy {
  std::vector<std::uint8_t> bytes;
  Raster raster{};
  Copy(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) : bytes(static_cast<std::size_t>(w) * h * 4) {
    for (std::size_t p = 0; p < bytes.size(); p += 4) {
      bytes[p] = b;
      bytes[p + 1] = g;
      bytes[p + 2] = r;
      bytes[p + 3] = 0;
    }
    raster = Raster{w, h, bytes.data()};
  }
};

AffineTransform Shift(float dx, float dy) {
  AffineTransform t;
  SetIdentity(&t);
  t.c = dx;
  t.f = dy;
  return t;
}

// Two pictures of 100 x 80 with copies at half size, the second 60 pixels
// to the right of the first: 40 x 80 mosaic pixels in common, sampled every
// 2 pixels; where a copy is clipped, the samples are left out. A picture
// without a copy takes part in no overlap.
TEST(ExposureGainsTest, MeasuresTheCommonSamples) {
  Copy a(50, 40, 10, 20, 30);
  Copy b(50, 40, 40, 50, 60);
  // The first five columns of b (mosaic 60...69) burnt out in red.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 5; ++x) RasterPixel(&b.raster, y, x)[2] = 255;
  Copy c(50, 40, 100, 100, 100);
  const std::vector<GainPicture> pictures = {GainPicture{&a.raster, 100, 80, Shift(0, 0)},
                                             GainPicture{nullptr, 100, 80, Shift(-30, 0)},
                                             GainPicture{&b.raster, 100, 80, Shift(-60, 0)},
                                             GainPicture{&c.raster, 100, 80, Shift(-500, 0)}};
  const std::vector<OverlapSums> overlaps = MeasureOverlaps(pictures);
  ASSERT_EQ(overlaps.size(), 1u);
  const OverlapSums& o = overlaps[0];
  EXPECT_EQ(o.i, 0);
  EXPECT_EQ(o.j, 2);
  EXPECT_EQ(o.count, 15 * 40);  // columns 70, 72, ... 98 of rows 0, 2, ... 78
  const std::int64_t expectI[3] = {10, 20, 30}, expectJ[3] = {40, 50, 60};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(o.sumI[k], expectI[k] * o.count);
    EXPECT_EQ(o.sumJ[k], expectJ[k] * o.count);
  }
}

TEST(ExposureGainsTest, ApplyRoundsAndClamps) {
  Copy p(3, 1, 101, 200, 7);
  RasterPixel(&p.raster, 0, 1)[0] = 0;
  RasterPixel(&p.raster, 0, 2)[3] = 99;
  ApplyGains(&p.raster, ChannelGains{{0.5, 1.5, 1.0}});
  const std::uint8_t* px = RasterPixel(&p.raster, 0, 0);
  EXPECT_EQ(px[0], 51);   // 50.5 rounds up
  EXPECT_EQ(px[1], 255);  // 300 clamps
  EXPECT_EQ(px[2], 7);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(RasterPixel(&p.raster, 0, 1)[0], 0);
  EXPECT_EQ(RasterPixel(&p.raster, 0, 2)[3], 99);  // the fourth byte stays
}

}  // namespace
