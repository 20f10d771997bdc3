/*
 * Checks the two in-memory picture forms and the conversions between them: the bitmap record, with
 * its mode, stride and palette, and the Raster, with four bytes per pixel in blue, green, red
 * order. The tests build small pictures by hand, convert or resample them, and compare bytes with
 * values worked out in advance. They also pin the ownership rules, namely what the free functions
 * leave behind, and the sizes at which allocation must throw. The RGB conversion runs on both the
 * wide and the baseline code path through a global switch that has to be set back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/raster.h"
#include "platform/platform.h"
#include "platform/wide_lanes.h"

namespace {

TEST(BitmapDataTest, AllocAndInitDefaults) {
  BitmapData* bitmap = AllocBitmapData();
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->width, 0u);
  EXPECT_EQ(bitmap->height, 0u);
  EXPECT_EQ(bitmap->stride, 0u);
  // -1 is none of the known modes, so a record that was never filled in is not taken for a
  // picture.
  EXPECT_EQ(bitmap->colorMode, -1);
  EXPECT_EQ(bitmap->pixels, nullptr);
  EXPECT_EQ(bitmap->resolution, 300u);
  EXPECT_EQ(bitmap->palette.count, 0u);
  for (const PaletteColor& c : bitmap->palette.colors) {
    EXPECT_EQ(c.red | c.green | c.blue, 0);
  }
  EXPECT_EQ(bitmap->colorsUsed, 0);
  FreeBitmapData(bitmap, true);
}

TEST(BitmapDataTest, PaletteIsCopiedOnlyForIndexedWithColors) {
  BitmapPalette palette{};
  palette.count = 2;
  palette.colors[0] = {1, 2, 3};
  palette.colors[1] = {4, 5, 6};
  // An entry far beyond `count`. The memcmp over the whole struct below shows that the full table
  // is copied, not just the first two colours.
  palette.colors[255] = {7, 8, 9};

  BitmapData* bitmap = AllocBitmapData();
  ASSERT_NE(bitmap, nullptr);
  std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(12));
  SetBitmapData(bitmap, block, 4, 3, 4, 96, kIndexed8, 2, &palette);
  EXPECT_EQ(bitmap->pixels, block);
  EXPECT_EQ(bitmap->width, 4u);
  EXPECT_EQ(bitmap->height, 3u);
  EXPECT_EQ(bitmap->stride, 4u);
  EXPECT_EQ(bitmap->resolution, 96u);
  EXPECT_EQ(bitmap->colorMode, kIndexed8);
  EXPECT_EQ(bitmap->colorsUsed, 2);
  EXPECT_EQ(std::memcmp(&bitmap->palette, &palette, sizeof palette), 0);

  // A palette with count 0 leaves the record's palette alone.
  BitmapPalette empty{};
  // A colour that differs from the one already held, so a copy made in spite of count 0 would show
  // up in the memcmp.
  empty.colors[0] = {200, 200, 200};
  // Five colours are claimed, but a palette without entries brings the count down to 0. The same
  // block is handed over in each call, so it remains one allocation to be released once.
  SetBitmapData(bitmap, block, 4, 3, 4, 96, kIndexed8, 5, &empty);
  EXPECT_EQ(bitmap->colorsUsed, 0);
  EXPECT_EQ(std::memcmp(&bitmap->palette, &palette, sizeof palette), 0);

  // Another mode never takes a palette.
  SetBitmapData(bitmap, block, 4, 3, 4, 96, kGray8, 2, &palette);
  EXPECT_EQ(bitmap->colorsUsed, 0);
  SetBitmapData(bitmap, block, 4, 3, 4, 96, kIndexed8, 2, nullptr);
  EXPECT_EQ(bitmap->colorsUsed, 0);

  // With false the record itself survives, as reading `pixels` afterwards shows; the second call
  // then releases the record. A null record is accepted.
  FreeBitmapData(bitmap, false);
  EXPECT_EQ(bitmap->pixels, nullptr);
  FreeBitmapData(bitmap, true);
  FreeBitmapData(nullptr, true);
}

TEST(RasterTest, CreateRefusesBlocksBeyond32Bits) {
  // The size must be computed in more than 32 bits: 70000 * 70000 * 4 is 19,600,000,000, which
  // would wrap to 2,420,130,816 and look like a possible request.
  EXPECT_THROW(CreateRaster(70000, 70000), std::bad_alloc);
  EXPECT_THROW(CreateRaster(-1, 10), std::bad_alloc);
  // 32768 x 32768 x 4 is exactly 2^32, one byte too many.
  EXPECT_THROW(CreateRaster(32768, 32768), std::bad_alloc);
  Raster* raster = CreateRaster(3, 2);
  ASSERT_NE(raster, nullptr);
  EXPECT_EQ(raster->width, 3);
  EXPECT_EQ(raster->height, 2);
  ASSERT_NE(raster->pixels, nullptr);
  // DestroyRaster takes the pointer by reference and sets it to null, which makes a second call on
  // the same variable harmless.
  DestroyRaster(raster);
  EXPECT_EQ(raster, nullptr);
  DestroyRaster(raster);  // an empty reference stays empty
  // Zero width is accepted, unlike a negative one, and the result is destroyed like any other
  // raster.
  Raster* flat = CreateRaster(0, 5);
  DestroyRaster(flat);
  EXPECT_EQ(flat, nullptr);
}

TEST(RasterTest, PutPixelStoresTheWordLittleEndian) {
  Raster* raster = CreateRaster(2, 2);
  PutRasterPixel(raster, 1, 0, 0xA1B2C3D4u);
  const std::uint8_t* p = RasterPixel(raster, 1, 0);
  // Row 1 of a raster two pixels wide starts at 1 * 2 * 4 = 8, as raster rows have no padding.
  EXPECT_EQ(p, raster->pixels + 8);
  EXPECT_EQ(p[0], 0xD4);
  EXPECT_EQ(p[1], 0xC3);
  EXPECT_EQ(p[2], 0xB2);
  EXPECT_EQ(p[3], 0xA1);
  DestroyRaster(raster);
}

// Resamples a one-row raster whose pixel i holds i; returns the chosen
// source columns.
std::vector<std::uint32_t> ResampleRow(int from, int to) {
  Raster* source = CreateRaster(from, 1);
  for (int i = 0; i < from; ++i) PutRasterPixel(source, 0, i, static_cast<std::uint32_t>(i));
  Raster* destination = CreateRaster(to, 1);
  ResampleRaster(source, destination);
  std::vector<std::uint32_t> out;
  for (int j = 0; j < to; ++j) {
    std::uint32_t v;
    // Copies the four bytes instead of casting the pointer, which avoids alignment and aliasing
    // trouble. The number equals the one stored when the host is little-endian, matching the order
    // PutRasterPixel writes.
    std::memcpy(&v, RasterPixel(destination, 0, j), 4);
    out.push_back(v);
  }
  DestroyRaster(source);
  DestroyRaster(destination);
  return out;
}

TEST(RasterTest, ResampleNearestWithFixedPointRounding) {
  // The expected columns fit j * from / to rounded to the nearest, with exact halves going down
  // and the last column as the limit. From 7 to 4 the positions 0, 1.75, 3.5 and 5.25 give 0, 2, 3
  // and 5; from 2 to 5 the final 1.6 would round to 2 and stays at 1.
  EXPECT_EQ(ResampleRow(5, 2), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(ResampleRow(7, 4), (std::vector<std::uint32_t>{0, 2, 3, 5}));
  EXPECT_EQ(ResampleRow(3, 2), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(ResampleRow(2, 5), (std::vector<std::uint32_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(ResampleRow(4, 1), (std::vector<std::uint32_t>{0}));
}

TEST(RasterTest, ResampleRowsAndColumnsIndependently) {
  // Pixel (r, c) holds r * 256 + c; 7 x 5 down to 4 x 2.
  Raster* source = CreateRaster(7, 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 7; ++c) PutRasterPixel(source, r, c, static_cast<std::uint32_t>(r * 256 + c));
  Raster* destination = CreateRaster(4, 2);
  ResampleRaster(source, destination);
  // The same choices as the one-row cases 5 to 2 and 7 to 4. Destination pixel (1, 2) must come
  // from source (2, 3) and hold 2 * 256 + 3 = 515, so swapped axes would be noticed.
  const int rows[] = {0, 2}, cols[] = {0, 2, 3, 5};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      std::uint32_t v;
      std::memcpy(&v, RasterPixel(destination, i, j), 4);
      EXPECT_EQ(v, static_cast<std::uint32_t>(rows[i] * 256 + cols[j])) << i << "," << j;
    }
  }
  DestroyRaster(source);
  DestroyRaster(destination);
}

TEST(RasterTest, ResampleToTheSameSizeCopiesEveryByte) {
  Raster* source = CreateRaster(3, 3);
  // The values run from 1 to 176 and are never 0, so any byte not copied, the fourth of a pixel
  // included, differs from the cleared destination.
  for (int i = 0; i < 36; ++i) source->pixels[i] = static_cast<std::uint8_t>(i * 5 + 1);
  Raster* destination = CreateRaster(3, 3);
  std::memset(destination->pixels, 0, 36);
  ResampleRaster(source, destination);
  EXPECT_EQ(std::memcmp(source->pixels, destination->pixels, 36), 0);
  DestroyRaster(source);
  DestroyRaster(destination);
}

TEST(RasterTest, BitmapConversionsSwapToRedGreenBlue) {
  Raster* raster = CreateRaster(2, 1);
  // The fourth bytes are 0 because the bitmap drops them and the way back writes 0; another value
  // would not survive the round trip.
  const std::uint8_t bytes[8] = {0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66, 0};
  std::memcpy(raster->pixels, bytes, 8);
  BitmapData* bitmap = BitmapFromRaster(raster, 150);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->colorMode, kRgb24);
  EXPECT_EQ(bitmap->stride, 6u);
  EXPECT_EQ(bitmap->width, 2u);
  EXPECT_EQ(bitmap->height, 1u);
  EXPECT_EQ(bitmap->resolution, 150u);
  EXPECT_EQ(bitmap->colorsUsed, 0);
  const std::uint8_t expected[6] = {0x33, 0x22, 0x11, 0x66, 0x55, 0x44};
  EXPECT_EQ(std::memcmp(bitmap->pixels, expected, 6), 0);

  Raster* back = RasterFromBitmap(bitmap);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->width, 2);
  EXPECT_EQ(back->height, 1);
  EXPECT_EQ(std::memcmp(back->pixels, bytes, 8), 0);  // fourth byte 0
  DestroyRaster(back);
  DestroyRaster(raster);
  FreeBitmapData(bitmap, true);
}

TEST(RasterTest, BitmapPixelBlockFailureIsTheOutOfMemoryCondition) {
  // A hand-made record whose RGB block (40000 x 40000 x 3 bytes) cannot be
  // had: that is an exhausted heap, not a missing record, so the condition
  // propagates for the job to report.
  std::uint8_t pixel[4] = {0, 0, 0, 0};
  // Cut to 32 bits, the size would be 505,032,704 bytes, which a heap might well grant. Only one
  // real pixel backs the record, so the throw must precede any reading.
  Raster huge{40000, 40000, pixel};
  EXPECT_THROW(BitmapFromRaster(&huge, 300), std::bad_alloc);
  EXPECT_EQ(BitmapFromRaster(nullptr, 300), nullptr);
}

TEST(RasterTest, RasterFromBitmapHonoursStride) {
  BitmapData* bitmap = AllocBitmapData();
  std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(16));
  // Two rows of one RGB pixel, eight bytes apart.
  const std::uint8_t data[16] = {1, 2, 3, 99, 99, 99, 99, 99, 4, 5, 6, 99, 99, 99, 99, 99};
  std::memcpy(block, data, 16);
  SetBitmapData(bitmap, block, 1, 2, 8, 300, kRgb24, 0, nullptr);
  Raster* raster = RasterFromBitmap(bitmap);
  ASSERT_NE(raster, nullptr);
  const std::uint8_t expected[8] = {3, 2, 1, 0, 6, 5, 4, 0};
  EXPECT_EQ(std::memcmp(raster->pixels, expected, 8), 0);
  DestroyRaster(raster);
  FreeBitmapData(bitmap, true);
}

// RGB rows of every width around the wide version's blocks of four pixels
// (it stops where a 16-byte load would leave the row), on that version and
// on the baseline alike, the stride padded with other bytes.
TEST(RasterTest, RasterFromRgbBitmapsOfAnyWidth) {
  for (const bool wide : {true, false}) {
    SetWideLanesForTests(wide);
    // Measured on the RGB bytes, width 5 has 15 and cannot fill one 16-byte load, while width 6
    // has 18 and can. Going up to 23 covers several blocks followed by each possible number of
    // leftover pixels.
    for (std::uint32_t width = 1; width <= 23; ++width) {
      SCOPED_TRACE(std::to_string(width) + (wide ? " pixels, wide lanes" : " pixels, baseline"));
      const std::uint32_t stride = width * 3 + 5, height = 3;
      BitmapData* bitmap = AllocBitmapData();
      std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(std::size_t{stride} * height));
      // The position within the stride decides: bytes past width * 3 become 99 and the others vary
      // with i. At width 1 the stride is 8, so bytes 3 to 7 of each row are padding.
      for (std::uint32_t i = 0; i < stride * height; ++i)
        block[i] = i % stride >= width * 3 ? 99 : static_cast<std::uint8_t>(i * 7 + 1);
      SetBitmapData(bitmap, block, width, height, stride, 300, kRgb24, 0, nullptr);
      Raster* raster = RasterFromBitmap(bitmap);
      ASSERT_NE(raster, nullptr);
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint8_t* in = block + y * stride + x * 3;
          const std::uint8_t* p = RasterPixel(raster, static_cast<int>(y), static_cast<int>(x));
          const std::uint8_t expected[4] = {in[2], in[1], in[0], 0};
          EXPECT_EQ(std::memcmp(p, expected, 4), 0) << "pixel " << x << ", row " << y;
        }
      DestroyRaster(raster);
      FreeBitmapData(bitmap, true);
    }
  }
  // The switch is global and outlasts this test, so the wide path is turned on again for whatever
  // runs next.
  SetWideLanesForTests(true);
}

TEST(RasterTest, RasterFromGrayBlackWhiteAndIndexedBitmaps) {
  struct Case {
    std::int32_t mode;
    std::uint32_t width, stride;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> gray;  // expected blue = green = red per pixel
  };
  // Both rows carry bytes that must not show. The gray row has a fourth byte, 77, beyond its three
  // pixels. In the one-bit row the highest bit comes first, so 0x7F supplies only its top two
  // bits, 0 and 1, and its six remaining set bits are padding.
  const std::vector<Case> cases = {
      {kGray8, 3, 4, {0, 128, 255, 77}, {0, 128, 255}},
      // 10 pixels: 1011 0000 01xx xxxx; 1 is white.
      {kBlackWhite1, 10, 2, {0xB0, 0x7F}, {255, 0, 255, 255, 0, 0, 0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    BitmapData* bitmap = AllocBitmapData();
    std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(c.data.size()));
    std::memcpy(block, c.data.data(), c.data.size());
    SetBitmapData(bitmap, block, c.width, 1, c.stride, 300, c.mode, 0, nullptr);
    Raster* raster = RasterFromBitmap(bitmap);
    ASSERT_NE(raster, nullptr);
    for (std::uint32_t i = 0; i < c.width; ++i) {
      const std::uint8_t* p = RasterPixel(raster, 0, static_cast<int>(i));
      EXPECT_EQ(p[0], c.gray[i]) << c.mode << " pixel " << i;
      EXPECT_EQ(p[1], c.gray[i]);
      EXPECT_EQ(p[2], c.gray[i]);
    }
    DestroyRaster(raster);
    FreeBitmapData(bitmap, true);
  }

  BitmapPalette palette{};
  palette.count = 3;
  palette.colors[0] = {10, 20, 30};
  palette.colors[1] = {40, 50, 60};
  palette.colors[2] = {70, 80, 90};
  BitmapData* bitmap = AllocBitmapData();
  std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(3));
  // The indexes are out of order, so the lookup cannot be mistaken for a plain copy of the
  // palette. The first pixel, index 2, takes {70, 80, 90} and becomes 90, 80, 70, 0.
  block[0] = 2;
  block[1] = 0;
  block[2] = 1;
  SetBitmapData(bitmap, block, 3, 1, 3, 300, kIndexed8, 3, &palette);
  Raster* raster = RasterFromBitmap(bitmap);
  ASSERT_NE(raster, nullptr);
  const std::uint8_t expected[12] = {90, 80, 70, 0, 30, 20, 10, 0, 60, 50, 40, 0};
  EXPECT_EQ(std::memcmp(raster->pixels, expected, 12), 0);
  DestroyRaster(raster);

  // A mode the conversions do not know gives no Raster.
  bitmap->colorMode = 4;
  // The record was converted successfully just before, so only the changed mode can cause the null
  // result. The bitmap still belongs to the test and is freed here.
  EXPECT_EQ(RasterFromBitmap(bitmap), nullptr);
  FreeBitmapData(bitmap, true);
}

}  // namespace
