// Arguments that no correct caller passes to the composition. In builds that
// check contracts (debug, sanitizers) the call stops with the broken
// condition named; in release builds the fallback keeps it inside its
// buffers, and these tests pin what the fallback gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compose/blend.h"
#include "compose/compose_image.h"
#include "compose/compose_step.h"
#include "image/raster.h"
#include "platform/contract.h"
#include "tests/compose/step_fixture.h"

namespace {

UniqueRaster Filled(int width, int height, std::uint8_t value) {
  UniqueRaster r(CreateRaster(width, height));
  std::memset(r->pixels, value, static_cast<std::size_t>(width) * height * 4);
  return r;
}

// Samples a 4 x 3 picture whose last column is 200 (the rest 10) two
// columns right of its end.
std::uint8_t SampleRightOfThePicture() {
  UniqueRaster image = Filled(4, 3, 10);
  for (int y = 0; y < 3; ++y) std::memset(RasterPixel(image.get(), y, 3), 200, 4);
  std::uint8_t out[3] = {0, 0, 0};
  SampleBilinear(image.get(), 5.0f, 1.0f, out);
  return out[0];
}

// A 10 x 10 reference fills canvas columns 0-9; the composed outline the
// step is given covers columns 0-4 only, and the new picture lies over
// columns 5-14, so the mosaic under it lies outside the overlap rectangle
// (which is empty). Returns the blue bytes of canvas row 4 afterwards.
std::vector<std::uint8_t> ComposeOverAnOutlineThatMissesTheMosaic() {
  const int CW = 15, CH = 10;
  UniqueRaster canvas = Filled(CW, CH, 0xFF);
  std::vector<std::uint8_t> mask(CW * CH, COVER_NONE);
  CanvasRowTables rows;
  const Canvas view = CanvasOver(canvas.get(), mask.data(), 0, 0, &rows);
  UniqueRaster reference = Filled(10, 10, 30);
  PlaceReferenceImage(reference.get(), view);
  Quad composed;
  QuadFromBounds(0, 4, 0, 9, &composed);
  UniqueRaster image = Filled(10, 10, 220);
  ComposeImage(image.get(), AffineTransform{1, 0, -5, 0, 1, 0}, view, &composed);
  std::vector<std::uint8_t> row;
  for (int x = 0; x < CW; ++x) row.push_back(RasterPixel(canvas.get(), 4, x)[0]);
  return row;
}

// A step whose mask holds SIDE_OLD outside its 4 x 4 overlap rectangle.
// Returns the canvas byte there afterwards.
std::uint8_t BlendASideCodeOutsideTheOverlap() {
  const int CW = 12, CH = 12;
  UniqueRaster canvas = Filled(CW, CH, 40);
  std::vector<std::uint8_t> mask(CW * CH, COVER_MOSAIC);
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) mask[y * CW + x] = SIDE_NEW;
  mask[9 * CW + 9] = SIDE_OLD;
  CanvasRowTables rows;
  ComposeStep step = StepWithOverlap(CanvasOver(canvas.get(), mask.data(), 0, 0, &rows), 2, 2, 4, 4);
  Quad outline;
  QuadFromBounds(0, 11, 0, 11, &outline);
  SetNewOutline(&step, outline);
  step.warpedImage = Filled(CW, CH, 250);
  BlendOverlap(step);
  return RasterPixel(canvas.get(), 9, 9)[0];
}

#if IS_CONTRACTS_CHECKED

TEST(ComposeContractDeathTest, BrokenArgumentsStopTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SampleRightOfThePicture(), "broken contract: c0 >= 0");
  EXPECT_DEATH(ComposeOverAnOutlineThatMissesTheMosaic(), "broken contract: inOverlapRect");
  EXPECT_DEATH(BlendASideCodeOutsideTheOverlap(), "broken contract: inOverlapRect");
}

#else

TEST(ComposeContract, ReleaseBuildsFallBackSafely) {
  // The sample is clamped onto the last column.
  EXPECT_EQ(SampleRightOfThePicture(), 200);
  // The mosaic outside the overlap rectangle keeps its colour; the new
  // picture is copied where it alone covers the canvas.
  const std::vector<std::uint8_t> row = ComposeOverAnOutlineThatMissesTheMosaic();
  for (int x = 0; x < 15; ++x) EXPECT_EQ(row[x], x < 10 ? 30 : 220) << x;
  // A side code outside the overlap is left alone.
  EXPECT_EQ(BlendASideCodeOutsideTheOverlap(), 40);
}

#endif

}  // namespace
