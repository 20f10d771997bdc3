#include "pipeline/auto_crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "image/raster.h"

namespace {

// A canvas whose pixel (x, y) encodes its own position, so a cropped copy
// tells where it came from; the fourth byte varies too.
struct Canvas {
  int w, h;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> mask;
  Raster raster{};
  Canvas(int w_, int h_, std::uint8_t fill)
      : w(w_), h(h_), bytes(static_cast<std::size_t>(w_) * h_ * 4),
        mask(static_cast<std::size_t>(w_) * h_, fill) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x ^ y);
        p[3] = static_cast<std::uint8_t>(x * 7 + y);
      }
    }
    raster.width = w;
    raster.height = h;
    raster.pixels = bytes.data();
  }
  std::uint8_t& at(int x, int y) { return mask[static_cast<std::size_t>(y) * w + x]; }
};

struct Crop {
  int x0, y0, width, height;
};

// Runs AutoCrop, checks that the result is an exact copy of a canvas
// rectangle and that the crop in place gives the same picture at the start
// of the canvas's own block, and returns that rectangle.
Crop RunAutoCrop(Canvas& c) {
  const UniqueRaster out(AutoCrop(&c.raster, c.mask.data()));
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {0, 0, 0, 0};
  std::vector<std::uint8_t> block = c.bytes;
  Raster inPlace = c.raster;
  inPlace.pixels = block.data();
  const CropRect rect = AutoCropRect(&c.raster, c.mask.data());
  CropRasterInPlace(&inPlace, rect.x0, rect.y0, rect.width, rect.height);
  EXPECT_EQ(inPlace.width, out->width);
  EXPECT_EQ(inPlace.height, out->height);
  EXPECT_TRUE(std::equal(out->pixels, out->pixels + static_cast<std::size_t>(out->width) * out->height * 4,
                         block.begin()))
      << "the crop in place differs from the copy";
  Crop crop{0, 0, out->width, out->height};
  if (out->width > 0 && out->height > 0) {
    crop.x0 = RasterPixel(out.get(), 0, 0)[0];
    crop.y0 = RasterPixel(out.get(), 0, 0)[1];
    for (int y = 0; y < out->height; ++y) {
      for (int x = 0; x < out->width; ++x) {
        const std::uint8_t* p = RasterPixel(out.get(), y, x);
        const std::uint8_t* q = RasterPixel(&c.raster, crop.y0 + y, crop.x0 + x);
        for (int k = 0; k < 4; ++k) {
          if (p[k] != q[k]) {
            ADD_FAILURE() << "pixel " << x << "," << y << " byte " << k;
            return crop;
          }
        }
      }
    }
  }
  return crop;
}

// The crop's four border lines as AutoCrop tests them (the right column and
// bottom row just outside the copy) lie on covered pixels.
void ExpectCoveredBorders(Canvas& c, const Crop& k) {
  const int x1 = k.x0 + k.width, y1 = k.y0 + k.height;
  ASSERT_LT(x1, c.w);
  ASSERT_LT(y1, c.h);
  EXPECT_TRUE(ColumnCovered(c.mask.data(), c.w, k.x0, k.y0, y1));
  EXPECT_TRUE(ColumnCovered(c.mask.data(), c.w, x1, k.y0, y1));
  EXPECT_TRUE(RowCovered(c.mask.data(), c.w, k.y0, k.x0, x1));
  EXPECT_TRUE(RowCovered(c.mask.data(), c.w, y1, k.x0, x1));
}

void ExpectWholeCanvas(Canvas& c, const Crop& k) {
  EXPECT_EQ(k.x0, 0);
  EXPECT_EQ(k.y0, 0);
  EXPECT_EQ(k.width, c.w);
  EXPECT_EQ(k.height, c.h);
}

TEST(RowAndColumnCovered, HalfOpenRanges) {
  const int w = 5;
  const std::vector<std::uint8_t> mask = {
      1, 1, 1, 0, 9,  //
      255, 0, 255, 255, 255,  //
      7, 7, 7, 7, 0,
  };
  EXPECT_TRUE(RowCovered(mask.data(), w, 0, 0, 3));
  EXPECT_FALSE(RowCovered(mask.data(), w, 0, 0, 4));
  EXPECT_TRUE(RowCovered(mask.data(), w, 0, 4, 5));
  EXPECT_TRUE(RowCovered(mask.data(), w, 1, 2, 5));
  EXPECT_TRUE(RowCovered(mask.data(), w, 1, 3, 3));  // empty
  EXPECT_TRUE(RowCovered(mask.data(), w, 1, 4, 2));  // empty (reversed)
  EXPECT_TRUE(ColumnCovered(mask.data(), w, 0, 0, 3));
  EXPECT_FALSE(ColumnCovered(mask.data(), w, 1, 0, 2));
  EXPECT_TRUE(ColumnCovered(mask.data(), w, 4, 0, 2));
  EXPECT_FALSE(ColumnCovered(mask.data(), w, 4, 0, 3));
  EXPECT_TRUE(ColumnCovered(mask.data(), w, 3, 1, 1));  // empty
}

TEST(AutoCrop, FullyCoveredCanvasLosesLastColumnAndRow) {
  Canvas c(7, 5, 255);
  const Crop k = RunAutoCrop(c);
  EXPECT_EQ(k.x0, 0);
  EXPECT_EQ(k.y0, 0);
  EXPECT_EQ(k.width, 6);
  EXPECT_EQ(k.height, 4);
}

TEST(AutoCrop, MissingTopLeftCornerPixel) {
  // Box 0..9 x 0..5, step 5/9. The first pass fails on the left column and
  // the top row: left becomes 1 and top 0.555 (row 0 still), and the second
  // pass passes because neither line reaches (0, 0) any more.
  Canvas c(10, 6, 255);
  c.at(0, 0) = 0;
  const Crop k = RunAutoCrop(c);
  EXPECT_EQ(k.x0, 1);
  EXPECT_EQ(k.y0, 0);
  EXPECT_EQ(k.width, 8);
  EXPECT_EQ(k.height, 5);
  ExpectCoveredBorders(c, k);
}

TEST(AutoCrop, EmptyMaskGivesWholeCanvas) {
  for (int w : {1, 2, 9}) {
    for (int h : {1, 2, 6}) {
      Canvas c(w, h, 0);
      ExpectWholeCanvas(c, RunAutoCrop(c));
    }
  }
}

TEST(AutoCrop, CanvasWithAnEmptySideReadsNothing) {
  // No pixel at all: the covered box starts outside the mask (column or row
  // -1), so no test may run, and the copy is the empty canvas itself. The
  // mask is a block of no bytes, so any read shows under the address
  // sanitizer.
  for (const auto& size : {std::pair<int, int>{0, 0}, {0, 1}, {1, 0}, {0, 5}, {5, 0}}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    const UniqueRaster canvas(CreateRaster(size.first, size.second));
    std::unique_ptr<std::uint8_t[]> mask(new std::uint8_t[0]);
    const UniqueRaster out(AutoCrop(canvas.get(), mask.get()));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width, size.first);
    EXPECT_EQ(out->height, size.second);
  }
}

TEST(AutoCrop, DegenerateCoverageEndsWithWholeCanvas) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<std::pair<int, int>> covered;
  };
  std::vector<Case> cases;
  {
    Case row{"one full row", 12, 8, {}};
    for (int x = 2; x <= 9; ++x) row.covered.push_back({x, 3});
    cases.push_back(row);
    Case gapRow{"one row with a gap (step 0)", 12, 8, {}};
    for (int x = 2; x <= 9; ++x)
      if (x != 5) gapRow.covered.push_back({x, 3});
    cases.push_back(gapRow);
    Case column{"one full column", 8, 12, {}};
    for (int y = 1; y <= 10; ++y) column.covered.push_back({4, y});
    cases.push_back(column);
    Case gapColumn{"one column with a gap (no ratio)", 8, 12, {}};
    for (int y = 1; y <= 10; ++y)
      if (y != 6) gapColumn.covered.push_back({4, y});
    cases.push_back(gapColumn);
    cases.push_back({"one pixel", 6, 6, {{2, 3}}});
    cases.push_back({"two pixels on a diagonal", 9, 9, {{1, 1}, {7, 7}}});
    cases.push_back({"two pixels in one column", 9, 9, {{3, 1}, {3, 7}}});
    cases.push_back({"corner pixels only", 9, 9, {{0, 0}, {8, 0}, {0, 8}, {8, 8}}});
  }
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Canvas c(cs.w, cs.h, 0);
    for (auto [x, y] : cs.covered) c.at(x, y) = 255;
    ExpectWholeCanvas(c, RunAutoCrop(c));
  }
}

TEST(AutoCrop, EndsOnShapesWithoutAFullBox) {
  // L shape: a left band and a bottom band.
  {
    Canvas c(40, 30, 0);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        if (x < 8 || y >= 22) c.at(x, y) = 255;
    const Crop k = RunAutoCrop(c);
    // The borders close in on the corner where the two bands meet.
    EXPECT_LT(k.width, c.w);
    ExpectCoveredBorders(c, k);
  }
  // A ring with an opening in every side: the borders walk into the hole.
  {
    Canvas c(30, 30, 0);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x)
        if (x < 3 || x >= 27 || y < 3 || y >= 27) c.at(x, y) = 255;
    for (int t = 0; t < 3; ++t) {
      c.at(t, 15) = c.at(29 - t, 15) = c.at(15, t) = c.at(15, 29 - t) = 0;
    }
    // No rectangle with four covered borders is reached: the borders cross.
    ExpectWholeCanvas(c, RunAutoCrop(c));
  }
  // A closed ring passes at once: its outer lines are covered.
  {
    Canvas c(20, 16, 0);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 20; ++x)
        if (x < 2 || x >= 18 || y < 2 || y >= 14) c.at(x, y) = 1;
    const Crop k = RunAutoCrop(c);
    EXPECT_EQ(k.width, 19);
    EXPECT_EQ(k.height, 15);
  }
}

TEST(AutoCrop, TiltedPictureGivesCoveredInnerRectangle) {
  // Coverage of a rotated rectangle inside a larger canvas, as a mosaic of
  // a turned picture leaves it.
  const int w = 120, h = 90;
  Canvas c(w, h, 0);
  const double cx = 60, cy = 45, s = 0.2, co = 0.98;  // about 11.5 degrees
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = co * (x - cx) + s * (y - cy);
      const double v = -s * (x - cx) + co * (y - cy);
      if (std::abs(u) <= 45 && std::abs(v) <= 30) c.at(x, y) = 255;
    }
  }
  const Crop k = RunAutoCrop(c);
  EXPECT_LT(k.width, w);
  EXPECT_LT(k.height, h);
  EXPECT_GT(k.width, 40);
  EXPECT_GT(k.height, 25);
  ExpectCoveredBorders(c, k);
  // Every copied pixel is covered.
  for (int y = k.y0; y < k.y0 + k.height; ++y)
    for (int x = k.x0; x < k.x0 + k.width; ++x) ASSERT_NE(c.at(x, y), 0) << x << "," << y;
}

}  // namespace
