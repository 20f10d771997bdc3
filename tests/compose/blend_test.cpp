#include "compose/blend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "image/raster.h"
#include "tests/compose/step_fixture.h"

namespace {

// A Raster record over a vector, so the tests own their pixel blocks.
struct TestRaster {
  std::vector<std::uint8_t> bytes;
  Raster raster{};
  TestRaster(int w, int h) : bytes(static_cast<std::size_t>(w) * h * 4) {
    raster.width = w;
    raster.height = h;
    raster.pixels = bytes.data();
  }
  std::uint8_t* at(int x, int y) { return RasterPixel(&raster, y, x); }
};

std::size_t ByteCount(const Raster* r) { return static_cast<std::size_t>(r->width) * r->height * 4; }

void FillRandom(Raster* r, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < ByteCount(r); ++i) r->pixels[i] = static_cast<std::uint8_t>(rng() & 0xFF);
}

void FillConstant(Raster* r, std::uint8_t colour, std::uint8_t fourth) {
  for (std::size_t i = 0; i < ByteCount(r); i += 4) {
    r->pixels[i] = r->pixels[i + 1] = r->pixels[i + 2] = colour;
    r->pixels[i + 3] = fourth;
  }
}

// A composition scene: canvas CW x CH whose pixel (cx, cy) shows mosaic
// (cx + offx, cy + offy), a mask, and a step whose warped picture spans the
// new outline's box [xmin, xmax] x [ymin, ymax].
struct Scene {
  int cw, ch, offx, offy, xmin, xmax, ymin, ymax;
  TestRaster canvas;
  std::vector<std::uint8_t> mask;
  CanvasRowTables rows;
  ComposeStep step{};
  Scene(int cw_, int ch_, int offx_, int offy_, int xmin_, int xmax_, int ymin_, int ymax_)
      : cw(cw_), ch(ch_), offx(offx_), offy(offy_), xmin(xmin_), xmax(xmax_), ymin(ymin_),
        ymax(ymax_), canvas(cw_, ch_), mask(static_cast<std::size_t>(cw_) * ch_, 0) {
    Quad outline;
    QuadFromBounds(xmin, xmax, ymin, ymax, &outline);
    SetNewOutline(&step, outline);
    step.warpedImage.reset(CreateRaster(xmax - xmin + 1, ymax - ymin + 1));
  }
  Raster* warped() { return step.warpedImage.get(); }
  std::uint8_t& maskAt(int mx, int my) {
    return mask[static_cast<std::size_t>(my - offy) * cw + (mx - offx)];
  }
  std::uint8_t* canvasAt(int mx, int my) { return canvas.at(mx - offx, my - offy); }
  std::uint8_t* warpedAt(int mx, int my) { return RasterPixel(warped(), my - ymin, mx - xmin); }
  void Blend(int ox0, int oy0, int sw, int sh) {
    step.canvas = CanvasOverBlocks(canvas.bytes.data(), mask.data(), cw, ch, offx, offy, &rows);
    SetOverlapRect(&step, ox0, oy0, sw, sh);
    BlendOverlap(step);
  }
};

TEST(BlendRadius, Examples) {
  struct Case {
    int w, h, radius, r;
  };
  const Case cases[] = {
      {100, 300, 10, 3}, {400, 600, 20, 6}, {1000, 900, 40, 13}, {1, 1, 10, 3}, {5000, 5000, 40, 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlendRadius(c.w, c.h), c.radius) << c.w << "x" << c.h;
    EXPECT_EQ(BlendRadius(c.w, c.h) / 3, c.r) << c.w << "x" << c.h;
  }
}

TEST(BlendValue, EndWeightsGiveEitherPictureAndResultsAreClamped) {
  // d = e = 254: the mosaic; d = e = 2: the new picture, whatever the bands.
  EXPECT_EQ(BlendValue(254, 254, 77, 13, 200, 190), 77);
  EXPECT_EQ(BlendValue(2, 2, 77, 13, 200, 190), 200);
  // Halfway with flat bands: (126 * 100 + 126 * 200) / 252.
  EXPECT_EQ(BlendValue(128, 128, 100, 100, 200, 200), 150);
  // Truncation: (126 * 1 + 126 * 2) / 252 = 1.5 -> 1.
  EXPECT_EQ(BlendValue(128, 128, 1, 1, 2, 2), 1);
  // Sum -2*255 - 254*1 - 1 = -765, / 252 = -3 -> 0.
  EXPECT_EQ(BlendValue(0, 255, 255, 0, 0, 1), 0);
  // Sum 2*3 + 254*255 + 253*3 = 65535, / 252 = 260 -> 255.
  EXPECT_EQ(BlendValue(0, 255, 0, 3, 255, 0), 255);
}

TEST(BlendValueWide, ThirdBandWhereItsWeightDiffers) {
  // w = e: the third band adds nothing, the two-band value.
  for (int delta : {-40, 0, 90})
    EXPECT_EQ(BlendValueWide(128, 90, 90, 77, 60, 200, 180, delta), BlendValue(128, 90, 77, 60, 200, 180));
  // All weights at an end: either picture, whatever the bands.
  EXPECT_EQ(BlendValueWide(254, 254, 254, 77, 13, 200, 190, 55), 77);
  EXPECT_EQ(BlendValueWide(2, 2, 2, 77, 13, 200, 190, -55), 200);
  // The mosaic's side of the seam (d = e = 254) with the wide weight on the
  // new picture's side: the mosaic's detail on the new picture's lowest
  // band, o - delta (100 - 30).
  EXPECT_EQ(BlendValueWide(254, 254, 2, 100, 100, 140, 140, 30), 70);
  // Clamped.
  EXPECT_EQ(BlendValueWide(254, 254, 2, 10, 10, 0, 0, 100), 0);
}

TEST(WideToneWeights, RunFromTheNewPicturesSideToTheMosaics) {
  // One row: new only, five overlap cells, mosaic only. Distances 3 per
  // cell, counted from the overlap's edges: the weight rises evenly from
  // the new picture's end value to the mosaic's.
  const std::vector<std::uint8_t> row = {1, 2, 2, 254, 254, 2, 255};
  const std::vector<std::uint8_t> w = WideToneWeights(row, 7, 1);
  EXPECT_EQ(w, std::vector<std::uint8_t>({2, 2, 65, 128, 191, 254, 254}));
  // Across rows and diagonals, and cells of no picture (0) on the way.
  const std::vector<std::uint8_t> grid = {255, 255, 255, 0,   //
                                          2,   2,   254, 0,   //
                                          2,   2,   2,   1};
  const std::vector<std::uint8_t> g = WideToneWeights(grid, 4, 3);
  EXPECT_EQ(g[0], 254);
  EXPECT_EQ(g[11], 2);
  EXPECT_GT(g[4], g[10]);  // nearer the mosaic than the new picture
  // Only one kind of cell: that kind's side throughout; neither: the mosaic's.
  EXPECT_EQ(WideToneWeights({1, 2, 2}, 3, 1), std::vector<std::uint8_t>({2, 2, 2}));
  EXPECT_EQ(WideToneWeights({2, 2, 255}, 3, 1), std::vector<std::uint8_t>({254, 254, 254}));
  EXPECT_EQ(WideToneWeights({2, 0, 2}, 3, 1), std::vector<std::uint8_t>({254, 254, 254}));
}

TEST(BlendOverlap, CopiesNewOnlyAndLeavesOtherCodesAlone) {
  // Negative offsets: canvas pixel (cx, cy) is mosaic (cx - 5, cy - 3).
  Scene s(50, 40, -5, -3, 4, 33, 2, 27);
  FillRandom(&s.canvas.raster, 1);
  FillRandom(s.warped(), 2);
  // Codes over the whole canvas, in bands; the overlap rectangle
  // [10, 29] x [5, 20] holds only side codes.
  const std::uint8_t band[] = {0, 1, 255, 1, 100, 200, 128, 0, 255};
  for (int cy = 0; cy < s.ch; ++cy)
    for (int cx = 0; cx < s.cw; ++cx) s.mask[cy * s.cw + cx] = band[(cx + 2 * cy) % 9];
  const int ox0 = 10, oy0 = 5, sw = 20, sh = 16;
  for (int my = oy0; my < oy0 + sh; ++my)
    for (int mx = ox0; mx < ox0 + sw; ++mx) s.maskAt(mx, my) = mx < 20 ? 254 : 2;
  // Two rows of the box that map outside the new picture: white, fourth
  // byte 0xFF, covered by the mosaic or by nothing.
  for (int mx = s.xmin; mx <= s.xmax; ++mx) {
    for (int my : {s.ymin, s.ymax}) {
      std::uint8_t* w = s.warpedAt(mx, my);
      w[0] = w[1] = w[2] = w[3] = 0xFF;
      s.maskAt(mx, my) = mx % 2 ? 255 : 0;
    }
  }
  const std::vector<std::uint8_t> before = s.canvas.bytes;
  const std::vector<std::uint8_t> maskBefore = s.mask;

  s.Blend(ox0, oy0, sw, sh);

  EXPECT_EQ(s.mask, maskBefore);
  for (int cy = 0; cy < s.ch; ++cy) {
    for (int cx = 0; cx < s.cw; ++cx) {
      const int mx = cx + s.offx, my = cy + s.offy;
      const std::uint8_t c = s.mask[cy * s.cw + cx];
      const std::uint8_t* now = s.canvas.at(cx, cy);
      const std::uint8_t* was = before.data() + (static_cast<std::size_t>(cy) * s.cw + cx) * 4;
      ASSERT_EQ(now[3], was[3]) << "fourth byte at " << cx << "," << cy;
      const bool inBox = mx >= s.xmin && mx <= s.xmax && my >= s.ymin && my <= s.ymax;
      if (inBox && c == 1) {
        const std::uint8_t* n = s.warpedAt(mx, my);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(now[k], n[k]) << cx << "," << cy;
      } else if (!(inBox && (c == 2 || c == 254))) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(now[k], was[k]) << cx << "," << cy << " code " << int(c);
      }
    }
  }
}

TEST(BlendOverlap, DeepInsideEachSideAndAMonotoneTransition) {
  // Mosaic and canvas coincide (offsets 0). Overlap 200 x 120 at (20, 10):
  // columns left of 120 keep the mosaic (254), the rest take the new
  // picture (2).
  Scene s(260, 150, 0, 0, 20, 239, 10, 129);
  const int ox0 = 20, oy0 = 10, sw = 200, sh = 120, seam = 120;
  FillRandom(&s.canvas.raster, 11);
  FillRandom(s.warped(), 12);
  for (int my = oy0; my < oy0 + sh; ++my)
    for (int mx = ox0; mx < ox0 + sw; ++mx) s.maskAt(mx, my) = mx < seam ? 254 : 2;
  const std::vector<std::uint8_t> before = s.canvas.bytes;
  s.Blend(ox0, oy0, sw, sh);
  // Deep inside: every mask byte within the fine (20) and coarse reach is
  // the same side code.
  for (int my : {40, 70, 100}) {
    for (int mx : {30, 40, 60}) {
      const std::uint8_t* now = s.canvasAt(mx, my);
      const std::uint8_t* was = before.data() + (static_cast<std::size_t>(my) * s.cw + mx) * 4;
      for (int k = 0; k < 4; ++k) ASSERT_EQ(now[k], was[k]) << mx << "," << my;
    }
    for (int mx : {180, 200, 215}) {
      const std::uint8_t* now = s.canvasAt(mx, my);
      const std::uint8_t* n = s.warpedAt(mx, my);
      const std::uint8_t* was = before.data() + (static_cast<std::size_t>(my) * s.cw + mx) * 4;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(now[k], n[k]) << mx << "," << my;
      ASSERT_EQ(now[3], was[3]);
    }
  }

  // Flat pictures: mosaic 100, new 200. Across the seam the result rises
  // monotonically from 100 to 200.
  Scene f(260, 150, 0, 0, 20, 239, 10, 129);
  FillConstant(&f.canvas.raster, 100, 7);
  FillConstant(f.warped(), 200, 0);
  f.mask = s.mask;
  f.Blend(ox0, oy0, sw, sh);
  const int my = 70;
  int previous = 0;
  for (int mx = ox0; mx < ox0 + sw; ++mx) {
    const int v = f.canvasAt(mx, my)[1];
    ASSERT_GE(v, previous) << mx;
    ASSERT_GE(v, 100);
    ASSERT_LE(v, 200);
    EXPECT_EQ(f.canvasAt(mx, my)[3], 7);
    previous = v;
  }
  EXPECT_EQ(f.canvasAt(ox0 + 5, my)[0], 100);
  EXPECT_EQ(f.canvasAt(ox0 + sw - 5, my)[0], 200);
  // The halfway value is reached within two pixels of the seam, and the
  // transition is broad (the coarse weight), not a step.
  int half = -1, firstAbove = -1, firstFull = -1;
  for (int mx = ox0; mx < ox0 + sw; ++mx) {
    const int v = f.canvasAt(mx, my)[2];
    if (firstAbove < 0 && v > 100) firstAbove = mx;
    if (half < 0 && v >= 150) half = mx;
    if (firstFull < 0 && v == 200) firstFull = mx;
  }
  EXPECT_NEAR(half, seam, 2);
  EXPECT_GE(firstFull - firstAbove, 12);
}

// Two flat pictures whose tones differ, as vignetting leaves them: the
// mosaic (100) covers the canvas left of the overlap, the new picture (140)
// its right. Two bands step from one tone to the other across the seam;
// with the third band the tone runs evenly across the whole overlap and
// meets each picture's own tone at its edge.
TEST(BlendOverlap, ThirdBandSpreadsAToneStepOverTheOverlap) {
  const int ox0 = 40, oy0 = 0, sw = 400, sh = 160, seam = 300;
  auto run = [&](bool wide) {
    Scene s(480, 160, 0, 0, 40, 479, 0, 159);
    FillConstant(&s.canvas.raster, 100, 9);
    FillConstant(s.warped(), 140, 0);
    for (int my = 0; my < 160; ++my)
      for (int mx = 0; mx < 480; ++mx)
        s.maskAt(mx, my) = mx < ox0 ? 255 : mx >= ox0 + sw ? 1 : mx < seam ? 254 : 2;
    s.step.wideToneBand = wide;
    s.Blend(ox0, oy0, sw, sh);
    std::vector<int> row;
    for (int mx = 0; mx < 480; ++mx) row.push_back(s.canvasAt(mx, 80)[1]);
    EXPECT_EQ(s.canvasAt(200, 80)[3], 9);
    return row;
  };
  auto steepest = [](const std::vector<int>& row) {
    int most = 0;
    for (std::size_t i = 1; i < row.size(); ++i) most = std::max(most, std::abs(row[i] - row[i - 1]));
    return most;
  };
  const std::vector<int> two = run(false), three = run(true);

  EXPECT_EQ(two[ox0 + 10], 100);
  EXPECT_EQ(two[ox0 + sw - 10], 140);
  EXPECT_GE(steepest(two), 2);
  EXPECT_LE(steepest(three), 1);
  EXPECT_NEAR(three[ox0], 100, 2);
  EXPECT_NEAR(three[ox0 + sw - 1], 140, 2);
  EXPECT_NEAR(three[ox0 + sw / 2], 120, 3);
}

TEST(BlendOverlap, TinyOverlapsStayInsideTheirBuffers) {
  // Overlaps under 4 pixels wide or high have no quarter-size plane; the
  // blend then works on the unblurred copies.
  struct Case {
    int sw, sh;
  };
  const Case cases[] = {{1, 1}, {1, 30}, {30, 1}, {3, 3}, {2, 50}, {50, 3}, {4, 4}, {4, 7}, {5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh);
    const int ox0 = 3, oy0 = 2;
    Scene s(60, 60, 0, 0, 1, ox0 + c.sw + 3, 1, oy0 + c.sh + 3);
    FillConstant(&s.canvas.raster, 100, 9);
    FillConstant(s.warped(), 200, 0);
    for (int my = s.ymin; my <= s.ymax; ++my)
      for (int mx = s.xmin; mx <= s.xmax; ++mx) s.maskAt(mx, my) = 1;
    for (int my = oy0; my < oy0 + c.sh; ++my)
      for (int mx = ox0; mx < ox0 + c.sw; ++mx) s.maskAt(mx, my) = (mx + my) % 2 ? 254 : 2;
    s.Blend(ox0, oy0, c.sw, c.sh);
    for (int my = s.ymin; my <= s.ymax; ++my) {
      for (int mx = s.xmin; mx <= s.xmax; ++mx) {
        const std::uint8_t* p = s.canvasAt(mx, my);
        const std::uint8_t code = s.maskAt(mx, my);
        if (code == 1) {
          ASSERT_EQ(p[0], 200);
        } else {
          ASSERT_GE(p[0], 100);
          ASSERT_LE(p[0], 200);
        }
        ASSERT_EQ(p[3], 9);
      }
    }
  }
}

// White from outside the pictures must not reach the blend. Each case is an
// overlap strip across a picture edge: on one side of the edge only one of
// the two pictures has content, on the other both, with the seam a few
// pixels from the edge (within reach of the coarse weight, beyond that of
// the fine one). Mosaic and new picture show the same grey, so every
// blended pixel must come out as that grey, whatever the weights.
//
// From the warped copy: the strip begins with positions of the box that map
// outside the new picture (white, mosaic alone, code 255), then the new
// picture's edge ring and the mosaic side (254), then the new side (2).
// From uncovered canvas: it begins with canvas that the mosaic does not
// cover (white, new picture alone, code 1), then the ring along the
// composed area's border and the new side (2), then the mosaic side (254).
// Were that white shrunk into a low band, the enlargement would spread it
// into the first pixels past the edge, where the difference of the weights
// shows it as a light line 5-9 levels above the grey.
enum class WhiteFrom { WarpedCopy, UncoveredCanvas };
enum class Edge { Left, Right, Top, Bottom };  // where the white lies

struct LeakCase {
  const char* name;
  WhiteFrom from;
  Edge edge;
  int across, along;  // strip size across and along the edge
  int sideWidth;      // pixels on the first side after the edge, ring included
  int leakedBlue;     // blue just past the edge had the white leaked in
};

void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.name; }

class WhiteOutsideThePictures : public testing::TestWithParam<LeakCase> {};

TEST_P(WhiteOutsideThePictures, StaysOutOfTheBlend) {
  const LeakCase& c = GetParam();
  const int whiteWidth = 6;
  const std::uint8_t grey[3] = {90, 120, 150};
  const bool vertical = c.edge == Edge::Left || c.edge == Edge::Right;
  const int sw = vertical ? c.across : c.along;
  const int sh = vertical ? c.along : c.across;
  // Canvas pixel (cx, cy) is mosaic (cx - 3, cy - 2); the overlap rectangle
  // and the new picture's box are the same, with a margin of canvas around.
  const int ox0 = 1, oy0 = 1;
  Scene s(sw + 6, sh + 5, -3, -2, ox0, ox0 + sw - 1, oy0, oy0 + sh - 1);
  FillConstant(&s.canvas.raster, 0xFF, 0xFF);
  for (int my = oy0; my < oy0 + sh; ++my) {
    for (int mx = ox0; mx < ox0 + sw; ++mx) {
      const int ux = mx - ox0, uy = my - oy0;
      // Distance from the strip's white end, across the edge.
      const int u = c.edge == Edge::Left ? ux : c.edge == Edge::Right ? sw - 1 - ux
                    : c.edge == Edge::Top ? uy : sh - 1 - uy;
      const bool white = u < whiteWidth;
      const bool firstSide = !white && u < whiteWidth + c.sideWidth;
      std::uint8_t* o = s.canvasAt(mx, my);
      std::uint8_t* n = s.warpedAt(mx, my);
      std::memcpy(n, grey, 3);
      n[3] = 0;
      if (c.from == WhiteFrom::WarpedCopy) {
        std::memcpy(o, grey, 3);
        o[3] = 0x40;
        if (white) std::memset(n, 0xFF, 4);
        s.maskAt(mx, my) = white ? 255 : firstSide ? 254 : 2;
      } else {
        if (!white) {
          std::memcpy(o, grey, 3);
          o[3] = 0x40;
        }
        s.maskAt(mx, my) = white ? 1 : firstSide ? 2 : 254;
      }
    }
  }
  const std::vector<std::uint8_t> before = s.canvas.bytes;
  s.Blend(ox0, oy0, sw, sh);

  // The pixel just past the edge, halfway along it.
  const int half = c.along / 2;
  const int px = c.edge == Edge::Left ? ox0 + whiteWidth : c.edge == Edge::Right ? ox0 + sw - 1 - whiteWidth
                 : ox0 + half;
  const int py = c.edge == Edge::Top ? oy0 + whiteWidth : c.edge == Edge::Bottom ? oy0 + sh - 1 - whiteWidth
                 : oy0 + half;
  EXPECT_EQ(s.canvasAt(px, py)[0], grey[0])
      << "just past the edge (white from outside the pictures gives " << c.leakedBlue << ")";
  int wrong = 0;
  for (int my = oy0; my < oy0 + sh; ++my) {
    for (int mx = ox0; mx < ox0 + sw; ++mx) {
      const std::uint8_t* p = s.canvasAt(mx, my);
      const std::uint8_t* was = before.data() + (static_cast<std::size_t>(my - s.offy) * s.cw + (mx - s.offx)) * 4;
      if (c.from == WhiteFrom::WarpedCopy && s.maskAt(mx, my) == 255) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(p[k], was[k]) << "mosaic alone, " << mx << "," << my;
        continue;
      }
      ASSERT_EQ(p[3], was[3]) << mx << "," << my;
      for (int k = 0; k < 3; ++k) {
        if (p[k] != grey[k] && ++wrong <= 3)
          ADD_FAILURE() << "byte " << k << " at " << mx << "," << my << " (code " << int(s.maskAt(mx, my))
                        << ") is " << int(p[k]) << ", not " << int(grey[k]);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

const LeakCase kLeakCases[] = {
    {"LeftWarpedNarrow", WhiteFrom::WarpedCopy, Edge::Left, 40, 96, 5, 97},
    {"RightWarpedNarrow", WhiteFrom::WarpedCopy, Edge::Right, 40, 96, 5, 96},
    {"TopWarpedNarrow", WhiteFrom::WarpedCopy, Edge::Top, 40, 96, 5, 97},
    {"BottomWarpedNarrow", WhiteFrom::WarpedCopy, Edge::Bottom, 40, 96, 5, 96},
    {"LeftWarpedWide", WhiteFrom::WarpedCopy, Edge::Left, 280, 280, 9, 97},
    {"RightWarpedWide", WhiteFrom::WarpedCopy, Edge::Right, 280, 280, 9, 95},
    {"TopWarpedWide", WhiteFrom::WarpedCopy, Edge::Top, 280, 280, 9, 97},
    {"BottomWarpedWide", WhiteFrom::WarpedCopy, Edge::Bottom, 280, 280, 9, 95},
    {"LeftCanvasNarrow", WhiteFrom::UncoveredCanvas, Edge::Left, 40, 96, 5, 97},
    {"RightCanvasNarrow", WhiteFrom::UncoveredCanvas, Edge::Right, 40, 96, 5, 96},
    {"TopCanvasNarrow", WhiteFrom::UncoveredCanvas, Edge::Top, 40, 96, 5, 97},
    {"BottomCanvasNarrow", WhiteFrom::UncoveredCanvas, Edge::Bottom, 40, 96, 5, 96},
    {"LeftCanvasWide", WhiteFrom::UncoveredCanvas, Edge::Left, 280, 280, 9, 97},
    {"RightCanvasWide", WhiteFrom::UncoveredCanvas, Edge::Right, 280, 280, 9, 95},
    {"TopCanvasWide", WhiteFrom::UncoveredCanvas, Edge::Top, 280, 280, 9, 97},
    {"BottomCanvasWide", WhiteFrom::UncoveredCanvas, Edge::Bottom, 280, 280, 9, 95},
};

INSTANTIATE_TEST_SUITE_P(BlendOverlap, WhiteOutsideThePictures, testing::ValuesIn(kLeakCases),
                         [](const testing::TestParamInfo<LeakCase>& info) { return info.param.name; });

}  // namespace
