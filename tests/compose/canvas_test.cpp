// The canvas held in bands of rows.
#include "compose/canvas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "platform/worker_pool.h"

namespace {

// Bands of 4 rows over 10: blocks of 4, 4 and 2 rows, every row of a band
// right after the one before it, the view white with an empty mask; the
// mask goes alone.
TEST(CanvasBands, RowsInBandsOfTheirOwn) {
  ScopedWorkerPool pool(3);
  CanvasBands canvas;
  MakeCanvasBands(5, 10, -3, 7, 4, &canvas);
  const Canvas& view = canvas.view;
  EXPECT_EQ(view.width, 5);
  EXPECT_EQ(view.height, 10);
  EXPECT_EQ(view.offx, -3);
  EXPECT_EQ(view.offy, 7);
  ASSERT_EQ(canvas.pixelBands.size(), 3u);
  ASSERT_EQ(canvas.maskBands.size(), 3u);
  for (int y = 0; y < 10; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    EXPECT_EQ(CanvasRow(view, y), canvas.pixelBands[y / 4].get() + (y % 4) * 5 * 4);
    EXPECT_EQ(MaskRow(view, y), canvas.maskBands[y / 4].get() + (y % 4) * 5);
    for (int x = 0; x < 5 * 4; ++x) EXPECT_EQ(CanvasRow(view, y)[x], 0xFF);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(MaskByte(view, x, y), COVER_NONE);
  }
  std::uint8_t* const* pixels = view.pixelRows;
  ReleaseCanvasMask(&canvas);
  EXPECT_EQ(canvas.view.maskRows, nullptr);
  EXPECT_TRUE(canvas.maskBands.empty());
  EXPECT_EQ(canvas.view.pixelRows, pixels);
  EXPECT_EQ(CanvasPixel(canvas.view, 4, 9)[3], 0xFF);
}

// The default bands: as many rows as fit in kCanvasBandBytes of pixels,
// at least one however wide the canvas.
TEST(CanvasBands, DefaultBandHeight) {
  EXPECT_EQ(CanvasBandRows(1024), static_cast<std::int32_t>(kCanvasBandBytes / 4096));
  EXPECT_EQ(CanvasBandRows(15653), static_cast<std::int32_t>(kCanvasBandBytes / (15653 * 4)));
  EXPECT_EQ(CanvasBandRows(1 << 30), 1);
  EXPECT_GE(CanvasBandRows(1), 1);
}

// A canvas of more pixel bytes than 32 bits hold is refused as a Raster of
// that size is, before any band is taken; so is a band of no rows.
TEST(CanvasBands, RefusedSizes) {
  CanvasBands huge;
  EXPECT_THROW(MakeCanvasBands(40000, 40000, 0, 0, 16, &huge), std::bad_alloc);
  EXPECT_TRUE(huge.pixelBands.empty());
  CanvasBands noRows;
  EXPECT_THROW(MakeCanvasBands(10, 10, 0, 0, 0, &noRows), std::bad_alloc);
}

}  // namespace
