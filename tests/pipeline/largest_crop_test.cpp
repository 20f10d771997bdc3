#include "pipeline/largest_crop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/worker_pool.h"
#include "tests/support/test_images.h"

namespace {

struct Mask {
  std::int32_t w = 0, h = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t at(int x, int y) const { return bytes[static_cast<std::size_t>(y) * w + x]; }
};

// Rows of '#' (covered, 255) and '.' (uncovered).
Mask MaskOf(const std::vector<std::string>& rows) {
  Mask m;
  m.h = static_cast<std::int32_t>(rows.size());
  m.w = static_cast<std::int32_t>(rows[0].size());
  for (const std::string& row : rows)
    for (char c : row) m.bytes.push_back(c == '#' ? 255 : 0);
  return m;
}

// Every rectangle tried, through a table of covered counts.
CoveredRect BruteForce(const Mask& m) {
  std::vector<std::int64_t> sum(static_cast<std::size_t>(m.w + 1) * (m.h + 1), 0);
  auto s = [&](int x, int y) -> std::int64_t& { return sum[static_cast<std::size_t>(y) * (m.w + 1) + x]; };
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x)
      s(x + 1, y + 1) = s(x, y + 1) + s(x + 1, y) - s(x, y) + (m.at(x, y) != 0);
  CoveredRect best{0, 0, 0, 0};
  for (int y0 = 0; y0 < m.h; ++y0)
    for (int y1 = y0 + 1; y1 <= m.h; ++y1)
      for (int x0 = 0; x0 < m.w; ++x0)
        for (int x1 = x0 + 1; x1 <= m.w; ++x1) {
          const std::int64_t covered = s(x1, y1) - s(x0, y1) - s(x1, y0) + s(x0, y0);
          if (covered != static_cast<std::int64_t>(x1 - x0) * (y1 - y0)) break;  // wider fails too
          const CoveredRect r{x0, y0, x1 - x0, y1 - y0};
          if (RanksBefore(r, best)) best = r;
        }
  return best;
}

// LargestCoveredRect over the mask (a canvas of only a mask).
CoveredRect Largest(Mask& m) {
  CanvasRowTables rows;
  return LargestCoveredRect(CanvasOverBlocks(nullptr, m.bytes.data(), m.w, m.h, 0, 0, &rows));
}

std::string Describe(const CoveredRect& r) {
  return std::to_string(r.x0) + "," + std::to_string(r.y0) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

struct Case {
  const char* name;
  std::vector<std::string> rows;
  CoveredRect expected;
};

TEST(LargestCropTest, TableOfMasks) {
  const Case cases[] = {
      {"nothing covered", {"...", "..."}, {0, 0, 0, 0}},
      {"one pixel", {"...", ".#.", "..."}, {1, 1, 1, 1}},
      {"all covered", {"####", "####"}, {0, 0, 4, 2}},
      {"one uncovered corner", {".###", "####", "####"}, {1, 0, 3, 3}},
      // Two 2 x 2 squares: the higher one, though further right.
      {"tie by top row", {"...##", "...##", "##...", "##..."}, {3, 0, 2, 2}},
      // Two 2 x 2 squares side by side at the same rows: the left one.
      {"tie by column", {"##.##", "##.##"}, {0, 0, 2, 2}},
      // At the same corner 4 x 1 and 1 x 4, and nothing larger: the wider.
      {"tie by width", {"####", "#...", "#...", "#..."}, {0, 0, 4, 1}},
      {"tilted mosaic",
       {"..####....", ".#######..", "#########.", "##########", ".#########", "...#####.."},
       {1, 1, 7, 4}},
      {"single row", {"..#####."}, {2, 0, 5, 1}},
      {"single column", {".", "#", "#", "."}, {0, 1, 1, 2}},
      // The largest rectangle is not in the middle of the covered box.
      {"two lobes", {"###....", "###....", "###....", "#######", "#######"}, {0, 0, 3, 5}},
  };
  for (const Case& c : cases) {
    Mask m = MaskOf(c.rows);
    const CoveredRect got = Largest(m);
    EXPECT_EQ(Describe(got), Describe(c.expected)) << c.name;
    EXPECT_EQ(Describe(got), Describe(BruteForce(m))) << c.name;
  }
}

// Random masks of many shapes and densities, blobs and noise: the search
// finds what trying every rectangle finds.
TEST(LargestCropTest, EqualsBruteForceOnRandomMasks) {
  Lcg lcg{12345};
  for (int trial = 0; trial < 400; ++trial) {
    Mask m;
    m.w = lcg.Range(1, 14);
    m.h = lcg.Range(1, 14);
    const int density = lcg.Range(40, 100);
    m.bytes.resize(static_cast<std::size_t>(m.w) * m.h);
    for (auto& b : m.bytes) b = lcg.Range(1, 100) <= density ? static_cast<std::uint8_t>(lcg.Range(1, 255)) : 0;
    const CoveredRect got = Largest(m);
    ASSERT_EQ(Describe(got), Describe(BruteForce(m))) << "trial " << trial;
  }
}

// A mask of several bands of rows (the search bands them by 64 rows), with
// the largest rectangle crossing band borders, on one thread and on three:
// the same rectangle as the brute force.
TEST(LargestCropTest, BandsAndThreadsGiveTheSameRectangle) {
  Mask m;
  m.w = 23;
  m.h = 300;
  m.bytes.assign(static_cast<std::size_t>(m.w) * m.h, 255);
  Lcg lcg{77};
  for (int k = 0; k < 60; ++k) {
    const int x = lcg.Range(0, m.w - 1), y = lcg.Range(0, m.h - 1);
    m.bytes[static_cast<std::size_t>(y) * m.w + x] = 0;
  }
  // A clear stretch across rows 40-200 of columns 3-18.
  for (int y = 40; y < 200; ++y)
    for (int x = 3; x < 19; ++x) m.bytes[static_cast<std::size_t>(y) * m.w + x] = 255;
  const CoveredRect expected = BruteForce(m);
  EXPECT_GE(expected.height, 160);
  EXPECT_EQ(Describe(Largest(m)), Describe(expected));
  ScopedWorkerPool pool(3);
  EXPECT_EQ(Describe(Largest(m)), Describe(expected));
}

// The crop is the rectangle; without any covered pixel it is the whole
// canvas.
TEST(LargestCropTest, CropIsTheRectangleOrTheWholeCanvas) {
  Mask m = MaskOf({"......", "...#..", ".####.", ".####.", "......"});
  CanvasRowTables rows;
  const CoveredRect rect = LargestCropRect(CanvasOverBlocks(nullptr, m.bytes.data(), m.w, m.h, 0, 0, &rows));
  EXPECT_EQ(Describe(rect), "1,2 4x2");
  std::vector<std::uint8_t> none(m.bytes.size(), 0);
  const CoveredRect whole = LargestCropRect(CanvasOverBlocks(nullptr, none.data(), m.w, m.h, 0, 0, &rows));
  EXPECT_EQ(Describe(whole), "0,0 6x5");
}

}  // namespace
