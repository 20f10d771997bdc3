/*
 * Writes small bitmaps, rasters and separate rows out as PNG, then checks the files at two levels:
 * the chunks parsed straight from the bytes, and the pixels, stride, palette and resolution that
 * the reader gives back. Patterned data usually goes through MakeBitmap into a record that the
 * test must free, while the test's own copy serves as the expected result. The refusal tests
 * capture stderr around a failing call and look at what was printed. Further tests compare whole
 * files written by different routes or with different compression options.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/png_support.h"
#include "image/raster.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_paths.h"

namespace {

// A bitmap with a fresh global pixel block filled from `data`.
BitmapData* MakeBitmap(std::int32_t mode, std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride, const std::vector<std::uint8_t>& data,
                       std::uint32_t resolution = 300, const BitmapPalette* palette = nullptr,
                       std::int32_t colorsUsed = 0) {
  // The record and its pixel block are separate allocations, and the caller releases both with
  // FreeBitmapData(bitmap, true). `data` must hold at least stride * height bytes: a 2 x 2 bitmap
  // of stride 8 comes with 16.
  BitmapData* bitmap = AllocBitmapData();
  std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(data.size()));
  std::memcpy(block, data.data(), data.size());
  SetBitmapData(bitmap, block, width, height, stride, resolution, mode, colorsUsed, palette);
  return bitmap;
}

// Returns -1 when the file cannot be opened. That value passes an upper bound check, so a missing
// file has to be caught by something else as well.
long FileSize(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return -1;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  return size;
}

// Repeatable bytes from a linear congruential generator that wraps at 32 bits. The top byte is
// used because the low bits of such a generator repeat after short periods. The same seed gives
// the same bytes, so a failure can be reproduced.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

std::vector<std::string> ChunkTypes(const std::string& path) {
  std::vector<std::string> types;
  for (const auto& c : fixtures::ParseChunks(fixtures::ReadBytes(path))) {
    // A run of neighbouring IDAT chunks counts as one, since the encoder may split the image data
    // over several. Other types are listed each time they occur, so a doubled pHYs would fail the
    // comparisons.
    if (types.empty() || types.back() != c.type || c.type != "IDAT") types.push_back(c.type);
  }
  return types;
}

TEST(PngWriteTest, RgbHeaderAndPixels) {
  const std::string path = ScratchDir("png_write_rgb") + "/rgb.png";
  const std::vector<std::uint8_t> data = Pattern(18, 1);
  // Three pixels of three bytes fill the 9-byte row with no padding, so all 18 bytes can be
  // compared at once after reading back.
  BitmapData* bitmap = MakeBitmap(kRgb24, 3, 2, 9, data);
  ASSERT_TRUE(ToPNG(path, bitmap));
  const auto chunks = fixtures::ParseChunks(fixtures::ReadBytes(path));
  ASSERT_FALSE(chunks.empty());
  ASSERT_EQ(chunks[0].type, "IHDR");
  // IHDR holds the width at byte 0 and the height at byte 4, followed by single-byte fields, which
  // is why the checks below index bytes 8, 9 and 12 directly.
  EXPECT_EQ(fixtures::GetU32(chunks[0].data, 0), 3u);
  EXPECT_EQ(fixtures::GetU32(chunks[0].data, 4), 2u);
  EXPECT_EQ(chunks[0].data[8], 8);   // bit depth
  EXPECT_EQ(chunks[0].data[9], 2);   // RGB
  EXPECT_EQ(chunks[0].data[12], 0);  // not interlaced
  EXPECT_EQ(ChunkTypes(path), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));

  BitmapData* back = nullptr;
  ASSERT_TRUE(FromPNG(path, &back));
  EXPECT_EQ(back->colorMode, kRgb24);
  EXPECT_EQ(back->stride, 9u);
  EXPECT_EQ(std::vector<std::uint8_t>(back->pixels, back->pixels + 18), data);
  EXPECT_EQ(back->resolution, 300u);
  FreeBitmapData(back, true);
  FreeBitmapData(bitmap, true);
}

TEST(PngWriteTest, EveryModeRoundTrips) {
  const std::string path = ScratchDir("png_write_modes") + "/m.png";
  BitmapPalette palette{};
  palette.count = 4;
  palette.colors[0] = {255, 0, 0};
  palette.colors[1] = {0, 255, 0};
  palette.colors[2] = {0, 0, 255};
  palette.colors[3] = {9, 8, 7};
  struct Case {
    const char* label;
    std::int32_t mode;
    std::uint32_t width, height, stride, rowBytes;
    int pngColorType, pngBitDepth;
  };
  // `stride` is what goes in and `rowBytes` what must come back, because a PNG has no row padding.
  // The padded RGB case puts in 24 bytes a row and expects 7 * 3 = 21; 13 one-bit pixels need 2
  // bytes.
  const std::vector<Case> cases = {
      {"rgb packed", kRgb24, 7, 5, 21, 21, 2, 8},
      {"rgb padded rows", kRgb24, 7, 5, 24, 21, 2, 8},
      {"gray", kGray8, 9, 4, 9, 9, 0, 8},
      {"gray padded rows", kGray8, 9, 4, 12, 9, 0, 8},
      {"black and white", kBlackWhite1, 13, 6, 2, 2, 0, 1},
      {"indexed", kIndexed8, 6, 6, 6, 6, 3, 8},
  };
  std::uint32_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The seed moves on with each case, so a file left over from the previous case at the same
    // path could not pass for this one.
    std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(c.stride) * c.height, seed++);
    if (c.mode == kIndexed8) {
      // Keeps each index inside the four-colour palette.
      for (auto& b : data) b %= 4;
    }
    // With 13 pixels a row, the second byte carries only five, in its high bits; 0xF8 keeps those
    // and clears the other three.
    if (c.mode == kBlackWhite1) {
      // Padding bits of the last byte of a row are zero in what comes back.
      for (std::uint32_t r = 0; r < c.height; ++r) data[r * c.stride + 1] &= 0xF8;
    }
    // The palette is passed in every mode, but only the indexed case counts its colours as used.
    // The chunk list below then shows that the other modes write no PLTE.
    BitmapData* bitmap = MakeBitmap(c.mode, c.width, c.height, c.stride, data, 96, &palette,
                                    c.mode == kIndexed8 ? 4 : 0);
    ASSERT_TRUE(ToPNG(path, bitmap));
    const auto chunks = fixtures::ParseChunks(fixtures::ReadBytes(path));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].data[8], c.pngBitDepth);
    EXPECT_EQ(chunks[0].data[9], c.pngColorType);
    const std::vector<std::string> expectedTypes =
        c.mode == kIndexed8 ? std::vector<std::string>{"IHDR", "PLTE", "pHYs", "IDAT", "IEND"}
                            : std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"};
    EXPECT_EQ(ChunkTypes(path), expectedTypes);

    BitmapData* back = nullptr;
    ASSERT_TRUE(FromPNG(path, &back));
    EXPECT_EQ(back->colorMode, c.mode);
    EXPECT_EQ(back->width, c.width);
    EXPECT_EQ(back->height, c.height);
    EXPECT_EQ(back->stride, c.rowBytes);
    EXPECT_EQ(back->resolution, 96u);
    for (std::uint32_t r = 0; r < c.height; ++r) {
      // Source and result may have different strides, so each side steps by its own. In the padded
      // RGB case row 1 starts at byte 24 of `data` but at byte 21 of `back`.
      EXPECT_EQ(std::memcmp(back->pixels + r * back->stride, data.data() + r * c.stride, c.rowBytes), 0)
          << "row " << r;
    }
    if (c.mode == kIndexed8) {
      EXPECT_EQ(back->colorsUsed, 4);
      EXPECT_EQ(back->palette.count, 4u);
      // Four colours of three bytes each, the same 12 bytes that the PLTE chunk must hold.
      EXPECT_EQ(std::memcmp(back->palette.colors, palette.colors, 12), 0);
      for (const auto& chunk : chunks) {
        if (chunk.type == "PLTE") {
          EXPECT_EQ(chunk.data.size(), 12u);
        }
      }
    }
    FreeBitmapData(back, true);
    FreeBitmapData(bitmap, true);
  }
}

TEST(PngWriteTest, IndexedWithoutPaletteFails) {
  const std::string path = ScratchDir("png_write_nopalette") + "/p.png";
  BitmapPalette palette{};
  palette.count = 2;
  // colorsUsed 0: the colours are in the record but none counts as used.
  BitmapData* bitmap =
      MakeBitmap(kIndexed8, 4, 4, 4, std::vector<std::uint8_t>(16, 1), 300, &palette, 0);
  // Makes sure the record did receive the palette, so that the refusal below comes from colorsUsed
  // being 0 and not from a missing palette.
  ASSERT_EQ(bitmap->palette.count, 2u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ToPNG(path, bitmap));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Valid palette required for paletted images"), std::string::npos) << err;
  FreeBitmapData(bitmap, true);
}

TEST(PngWriteTest, RefusedModesAndBadSizes) {
  const std::string path = ScratchDir("png_write_refused") + "/r.png";
  // The record is well formed apart from its mode: 2 rows of 8 bytes with a real block. -1 is also
  // the mode a freshly allocated record has.
  for (std::int32_t mode : {0, 1, 2, 4, 7, -1, 9}) {
    SCOPED_TRACE(mode);
    BitmapData* bitmap = MakeBitmap(mode, 2, 2, 8, std::vector<std::uint8_t>(16, 0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ToPNG(path, bitmap));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unsuported color mode of image\n");
    FreeBitmapData(bitmap, true);
  }
  // The width is 0 but the block is real, which keeps this case apart from the one without pixels
  // below.
  BitmapData* empty = MakeBitmap(kRgb24, 0, 3, 0, std::vector<std::uint8_t>(1, 0));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ToPNG(path, empty));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  FreeBitmapData(empty, true);

  // No pixel block: refused instead of reading through a null row table.
  BitmapData* noPixels = AllocBitmapData();
  SetBitmapData(noPixels, nullptr, 4, 4, 12, 300, kRgb24, 0, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ToPNG(path, noPixels));
  // The text is dropped, but the call is still needed: it ends the capture, and googletest allows
  // only one stderr capture at a time.
  testing::internal::GetCapturedStderr();
  FreeBitmapData(noPixels, true);
}

TEST(PngWriteTest, UnopenableFile) {
  // The parent directories do not exist, so opening the file for writing fails although the bitmap
  // itself is valid.
  const std::string path = ScratchDir("png_write_unopenable") + "/no/such/dir/x.png";
  BitmapData* bitmap = MakeBitmap(kGray8, 1, 1, 1, {7});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ToPNG(path, bitmap));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: can't open ' " + path + " '\n\n");
  FreeBitmapData(bitmap, true);
}

TEST(PngWriteTest, ResolutionFormulaAndRoundTrip) {
  // Dots per inch become pixels per metre by dividing by 0.0254 and dropping the fraction: 96
  // gives 3779.53, stored as 3779, and 72 gives 2834.65, stored as 2834.
  EXPECT_EQ(PixelsPerMeterFromResolution(300), 11811u);
  EXPECT_EQ(PixelsPerMeterFromResolution(96), 3779u);
  EXPECT_EQ(PixelsPerMeterFromResolution(72), 2834u);
  EXPECT_EQ(PixelsPerMeterFromResolution(200), 7874u);
  EXPECT_EQ(PixelsPerMeterFromResolution(0), 0u);
  EXPECT_EQ(PixelsPerMeterFromResolution(0xFFFFFFFFu), 0xFFFFFFFFu);  // clamped
  // The way back has to round, since 3779 * 0.0254 is 95.99. One dot per inch is about 39.37
  // pixels per metre, so the dropped fraction shifts the result by less than 0.03 and the nearest
  // whole number is the original.
  for (std::uint32_t dpi = 0; dpi <= 100000; ++dpi) {
    ASSERT_EQ(ResolutionFromPixelsPerMeter(PixelsPerMeterFromResolution(dpi)), dpi) << dpi;
  }

  const std::string path = ScratchDir("png_write_resolution") + "/r.png";
  // Covers 0, where pHYs carries zero densities, and the top end of the range proven above, this
  // time through a real file.
  for (std::uint32_t dpi : {0u, 1u, 72u, 96u, 200u, 300u, 600u, 99999u, 100000u}) {
    SCOPED_TRACE(dpi);
    BitmapData* bitmap = MakeBitmap(kGray8, 1, 1, 1, {5}, dpi);
    ASSERT_TRUE(ToPNG(path, bitmap));
    for (const auto& chunk : fixtures::ParseChunks(fixtures::ReadBytes(path))) {
      if (chunk.type != "pHYs") continue;
      EXPECT_EQ(fixtures::GetU32(chunk.data, 0), PixelsPerMeterFromResolution(dpi));
      EXPECT_EQ(fixtures::GetU32(chunk.data, 4), PixelsPerMeterFromResolution(dpi));
      EXPECT_EQ(chunk.data[8], 1);  // metre
    }
    BitmapData* back = nullptr;
    ASSERT_TRUE(FromPNG(path, &back));
    EXPECT_EQ(back->resolution, dpi);
    FreeBitmapData(back, true);
    FreeBitmapData(bitmap, true);
  }
}

TEST(PngWriteTest, RowsGoOutInBlocksOfFifty) {
  auto blocks = [](std::uint32_t height) {
    std::vector<std::uint32_t> out;
    // Walks the picture as a writer would, asking for the size of the block that starts at row r.
    // PngRowBlock must not return 0 while rows remain, or this loop would not end.
    for (std::uint32_t r = 0; r < height;) {
      const std::uint32_t b = PngRowBlock(height, r);
      out.push_back(b);
      r += b;
    }
    return out;
  };
  EXPECT_EQ(blocks(120), (std::vector<std::uint32_t>{50, 50, 20}));
  EXPECT_EQ(blocks(100), (std::vector<std::uint32_t>{50, 50}));
  EXPECT_EQ(blocks(51), (std::vector<std::uint32_t>{50, 1}));
  // The parentheses build fifty elements of 1, not the pair {50, 1}. A picture of exactly 50 rows
  // therefore goes out row by row, while 51 rows go out as 50 and then 1.
  EXPECT_EQ(blocks(50), std::vector<std::uint32_t>(50, 1));
  EXPECT_EQ(blocks(1), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(blocks(0).empty());

  // Every row arrives, whichever way the blocks fall.
  const std::string path = ScratchDir("png_write_blocks") + "/b.png";
  // One height for each shape seen above: whole blocks with a remainder, single rows, and a last
  // block of one row.
  for (std::uint32_t height : {120u, 50u, 51u}) {
    SCOPED_TRACE(height);
    const std::vector<std::uint8_t> data = Pattern(3 * 4 * height, height);
    BitmapData* bitmap = MakeBitmap(kRgb24, 4, height, 12, data);
    ASSERT_TRUE(ToPNG(path, bitmap));
    BitmapData* back = nullptr;
    ASSERT_TRUE(FromPNG(path, &back));
    EXPECT_EQ(back->height, height);
    EXPECT_EQ(std::vector<std::uint8_t>(back->pixels, back->pixels + data.size()), data);
    FreeBitmapData(back, true);
    FreeBitmapData(bitmap, true);
  }
}

TEST(PngWriteTest, SavePngRasterAndLoadBack) {
  const std::string path = ScratchDir("png_write_raster") + "/r.png";
  Raster* raster = CreateRaster(17, 9);
  // The pattern also fills the fourth byte of each pixel, which an RGB file cannot carry. The loop
  // below therefore compares three bytes and expects the fourth to come back as 0.
  const std::vector<std::uint8_t> data = Pattern(17 * 9 * 4, 11);
  std::memcpy(raster->pixels, data.data(), data.size());
  ASSERT_TRUE(SavePngRaster(path, raster, 150));
  std::int32_t resolution = 0;
  Raster* back = LoadPngRaster(path, &resolution);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(resolution, 150);
  ASSERT_EQ(back->width, 17);
  ASSERT_EQ(back->height, 9);
  for (int i = 0; i < 17 * 9; ++i) {
    ASSERT_EQ(std::memcmp(back->pixels + i * 4, data.data() + i * 4, 3), 0) << i;
    ASSERT_EQ(back->pixels[i * 4 + 3], 0);
  }
  DestroyRaster(back);

  EXPECT_FALSE(SavePngRaster(path, nullptr, 300));
  Raster noPixels{4, 4, nullptr};
  EXPECT_FALSE(SavePngRaster(path, &noPixels, 300));
  DestroyRaster(raster);

  // A picture of more RGB bytes than a bitmap can hold: the out-of-memory
  // condition reaches the caller before any file is opened.
  const std::string untouched = ScratchDir("png_write_raster") + "/untouched.png";
  // Removes what an earlier run may have left, so that finding the file afterwards can only mean
  // this call created it.
  std::remove(untouched.c_str());
  std::uint8_t pixel[4] = {0, 0, 0, 0};
  // 40000 * 40000 * 3 is 4,800,000,000 bytes, more than 32 bits can count. Only one real pixel
  // stands behind the record, so the exception has to come before any row is read.
  Raster huge{40000, 40000, pixel};
  EXPECT_THROW(SavePngRaster(untouched, &huge, 300), std::bad_alloc);
  std::FILE* file = std::fopen(untouched.c_str(), "rb");
  EXPECT_EQ(file, nullptr);
  if (file) std::fclose(file);
}

// A picture of Raster rows that lie apart, each in a block of its own (in
// the reverse order of addresses, with a fourth byte that must not show):
// the file is byte for byte the one written from its Rgb24 bitmap, through
// libpng (whose blocks of 50 rows the picture crosses) and in bands (of 64
// rows, each band's first row filtered against the row above it), on one
// thread and on three.
TEST(PngWriteTest, RasterRowsGiveTheFileOfTheirBitmap) {
  const std::string dir = ScratchDir("png_write_rows");
  // 209 rows make three full bands of 64 and one of 17, and also four blocks of 50 and one of 9,
  // so both ways of writing end on a partial piece.
  const std::int32_t width = 37, height = 3 * 64 + 17;
  UniqueRaster whole(CreateRaster(width, height));
  const std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(width) * height * 4, 5);
  std::memcpy(whole->pixels, data.data(), data.size());
  std::vector<std::vector<std::uint8_t>> blocks(height);
  std::vector<const std::uint8_t*> rows(height);
  // `blocks` already has its final size, so the pointers stored in `rows` stay valid while the
  // remaining rows are filled.
  for (std::int32_t y = height - 1; y >= 0; --y) {
    blocks[y].assign(RasterPixel(whole.get(), y, 0), RasterPixel(whole.get(), y, 0) + width * 4);
    rows[y] = blocks[y].data();
  }
  // Holds a pointer into `rows`, which in turn points into `blocks`; both must outlive each save
  // below.
  const RasterRows picture{rows.data(), width, height};
  BitmapData* bitmap = BitmapFromRaster(whole.get(), 120);
  ASSERT_NE(bitmap, nullptr);

  // Only `stored` takes the fastest options. `paeth` starts from the defaults and gets its four
  // fields set below.
  PngWriteOptions paeth, stored = FastestPngWriteOptions();
  paeth.compressionLevel = 1;
  paeth.strategy = Z_RLE;
  // Paeth predicts a byte from its left, upper and upper-left neighbours, so a band that began
  // without the row above it would produce different bytes.
  paeth.filters = PNG_FILTER_PAETH;
  paeth.inBands = true;
  struct Case {
    const char* label;
    PngWriteOptions options;
  };
  for (const Case& c : {Case{"through libpng", PngWriteOptions()}, Case{"in bands, Paeth", paeth},
                        Case{"in bands, stored", stored}}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " thread(s)");
      // The pool lasts for one pass of the loop, so the files compared below were written with the
      // same number of threads.
      ScopedWorkerPool pool(threads);
      ASSERT_TRUE(ToPNG(dir + "/bitmap.png", bitmap, c.options));
      ASSERT_TRUE(SavePngRows(dir + "/rows.png", picture, 120, c.options));
      EXPECT_EQ(fixtures::ReadBytes(dir + "/rows.png"), fixtures::ReadBytes(dir + "/bitmap.png"));
      std::FILE* stream = std::fopen((dir + "/stream.png").c_str(), "w+b");
      ASSERT_NE(stream, nullptr);
      EXPECT_TRUE(SavePngRows(stream, picture, 120, c.options));
      // The stream stays the caller's to close, and closing it flushes buffered bytes to disk
      // before the file is read for the comparison.
      std::fclose(stream);
      EXPECT_EQ(fixtures::ReadBytes(dir + "/stream.png"), fixtures::ReadBytes(dir + "/bitmap.png"));
    }
  }
  FreeBitmapData(bitmap, true);
  EXPECT_FALSE(SavePngRows(dir + "/none.png", RasterRows{nullptr, width, height}, 120));
}

// Stored without compression or row filters, the image data is the raw rows
// with a filter byte each, so the file is larger than the library default's
// and its size follows from the picture; both read back to the same bytes.
TEST(PngWriteTest, CompressionOptionsAreApplied) {
  const std::string dir = ScratchDir("png_write_options");
  const std::uint32_t width = 64, height = 40;
  std::vector<std::uint8_t> data(width * height * 3);
  // Runs of 97 equal bytes compress well, which is what makes the size difference below large
  // enough to test.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 97);
  BitmapData* bitmap = MakeBitmap(kRgb24, width, height, width * 3, data);

  PngWriteOptions stored;
  stored.compressionLevel = 0;
  stored.filters = PNG_FILTER_NONE;
  ASSERT_TRUE(ToPNG(dir + "/default.png", bitmap));
  ASSERT_TRUE(ToPNG(dir + "/stored.png", bitmap, stored));
  FreeBitmapData(bitmap, true);

  const long defaultSize = FileSize(dir + "/default.png");
  const long storedSize = FileSize(dir + "/stored.png");
  EXPECT_LT(defaultSize, storedSize / 4);
  // Raw rows plus a filter byte per row, inside stored deflate blocks.
  EXPECT_GE(storedSize, static_cast<long>(height * (width * 3 + 1)));
  // The 200 bytes leave room for framing. With one IDAT and one stored block it comes to 89:
  // signature 8, IHDR 25, pHYs 21, IDAT 12, IEND 12, zlib wrapper 6 and block header 5.
  EXPECT_LT(storedSize, static_cast<long>(height * (width * 3 + 1)) + 200);

  for (const char* name : {"/default.png", "/stored.png"}) {
    BitmapData* back = nullptr;
    ASSERT_TRUE(FromPNG(dir + name, &back)) << name;
    // Equal strides are required before the single memcmp over all rows makes sense.
    ASSERT_EQ(back->stride, width * 3);
    EXPECT_EQ(std::memcmp(back->pixels, data.data(), data.size()), 0) << name;
    FreeBitmapData(back, true);
  }
}

}  // namespace
