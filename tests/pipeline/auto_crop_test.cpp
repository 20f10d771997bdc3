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

// A canvas of w x h pixels and its mask, all bytes `fill`.
struct CropScene {
  int w, h;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> mask;
  CanvasRowTables rows;
  CropScene(int w_, int h_, std::uint8_t fill)
      : w(w_), h(h_), bytes(static_cast<std::size_t>(w_) * h_ * 4),
        mask(static_cast<std::size_t>(w_) * h_, fill) {}
  Canvas View() { return CanvasOverBlocks(bytes.data(), mask.data(), w, h, 0, 0, &rows); }
  std::uint8_t& at(int x, int y) { return mask[static_cast<std::size_t>(y) * w + x]; }
};

struct Crop {
  int x0, y0, width, height;
};

// Runs AutoCrop, checks that the picture it keeps is that rectangle of the
// canvas (its rows point at the canvas's pixels, nothing is copied), and
// returns the rectangle.
Crop RunAutoCrop(CropScene& c) {
  const Canvas view = c.View();
  const CropRect rect = AutoCropRect(view);
  std::vector<const std::uint8_t*> rows;
  const RasterRows kept = CropRows(view, rect, &rows);
  EXPECT_EQ(kept.width, rect.width);
  EXPECT_EQ(kept.height, rect.height);
  EXPECT_GE(rect.x0, 0);
  EXPECT_GE(rect.y0, 0);
  EXPECT_LE(rect.x0 + rect.width, c.w);
  EXPECT_LE(rect.y0 + rect.height, c.h);
  for (int k = 0; k < kept.height; ++k) {
    EXPECT_EQ(kept.rows[k], c.bytes.data() + (static_cast<std::size_t>(rect.y0 + k) * c.w + rect.x0) * 4)
        << "row " << k;
  }
  return Crop{rect.x0, rect.y0, rect.width, rect.height};
}

// The crop's four border lines as AutoCrop tests them (the right column and
// bottom row just outside the copy) lie on covered pixels.
void ExpectCoveredBorders(CropScene& c, const Crop& k) {
  const int x1 = k.x0 + k.width, y1 = k.y0 + k.height;
  ASSERT_LT(x1, c.w);
  ASSERT_LT(y1, c.h);
  const Canvas view = c.View();
  EXPECT_TRUE(ColumnCovered(view, k.x0, k.y0, y1));
  EXPECT_TRUE(ColumnCovered(view, x1, k.y0, y1));
  EXPECT_TRUE(RowCovered(view, k.y0, k.x0, x1));
  EXPECT_TRUE(RowCovered(view, y1, k.x0, x1));
}

void ExpectWholeCanvas(CropScene& c, const Crop& k) {
  EXPECT_EQ(k.x0, 0);
  EXPECT_EQ(k.y0, 0);
  EXPECT_EQ(k.width, c.w);
  EXPECT_EQ(k.height, c.h);
}

TEST(RowAndColumnCovered, HalfOpenRanges) {
  const int w = 5;
  std::vector<std::uint8_t> mask = {
      1, 1, 1, 0, 9,  //
      255, 0, 255, 255, 255,  //
      7, 7, 7, 7, 0,
  };
  CanvasRowTables rows;
  const Canvas view = CanvasOverBlocks(nullptr, mask.data(), w, 3, 0, 0, &rows);
  EXPECT_TRUE(RowCovered(view, 0, 0, 3));
  EXPECT_FALSE(RowCovered(view, 0, 0, 4));
  EXPECT_TRUE(RowCovered(view, 0, 4, 5));
  EXPECT_TRUE(RowCovered(view, 1, 2, 5));
  EXPECT_TRUE(RowCovered(view, 1, 3, 3));  // empty
  EXPECT_TRUE(RowCovered(view, 1, 4, 2));  // empty (reversed)
  EXPECT_TRUE(ColumnCovered(view, 0, 0, 3));
  EXPECT_FALSE(ColumnCovered(view, 1, 0, 2));
  EXPECT_TRUE(ColumnCovered(view, 4, 0, 2));
  EXPECT_FALSE(ColumnCovered(view, 4, 0, 3));
  EXPECT_TRUE(ColumnCovered(view, 3, 1, 1));  // empty
}

TEST(AutoCrop, FullyCoveredCanvasLosesLastColumnAndRow) {
  CropScene c(7, 5, 255);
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
  CropScene c(10, 6, 255);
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
      CropScene c(w, h, 0);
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
    std::unique_ptr<std::uint8_t[]> mask(new std::uint8_t[0]);
    CanvasRowTables rows;
    const Canvas view = CanvasOverBlocks(nullptr, mask.get(), size.first, size.second, 0, 0, &rows);
    const CropRect rect = AutoCropRect(view);
    EXPECT_EQ(rect.x0, 0);
    EXPECT_EQ(rect.y0, 0);
    EXPECT_EQ(rect.width, size.first);
    EXPECT_EQ(rect.height, size.second);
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
    CropScene c(cs.w, cs.h, 0);
    for (auto [x, y] : cs.covered) c.at(x, y) = 255;
    ExpectWholeCanvas(c, RunAutoCrop(c));
  }
}

TEST(AutoCrop, EndsOnShapesWithoutAFullBox) {
  // L shape: a left band and a bottom band.
  {
    CropScene c(40, 30, 0);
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
    CropScene c(30, 30, 0);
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
    CropScene c(20, 16, 0);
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
  CropScene c(w, h, 0);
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
