// The banded form of the PNG writer: every band filtered and deflated on
// its own, side by side on the worker pool, joined into one zlib stream.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_bands.h"
#include "image/png_io.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

// What stitch writes by default, and its stored form.
PngWriteOptions Banded(int level) {
  PngWriteOptions options;
  options.compressionLevel = level;
  options.strategy = level == 0 ? kPngLibraryDefault : Z_RLE;
  options.filters = level == 0 ? PNG_FILTER_NONE : PNG_FILTER_PAETH;
  options.inBands = true;
  return options;
}

struct Picture {
  std::int32_t mode;
  std::uint32_t width, height, stride, rowBytes;
  std::vector<std::uint8_t> data;  // stride x height
};

// A textured colour picture (the pictures stitch writes are photos), its
// gray or palette forms, or noise for a black-and-white one.
Picture MakePicture(std::int32_t mode, std::uint32_t width, std::uint32_t height,
                    std::uint32_t padding, std::uint32_t seed) {
  Picture p{mode, width, height, 0, 0, {}};
  p.rowBytes = mode == kRgb24 ? width * 3 : mode == kBlackWhite1 ? (width + 7) / 8 : width;
  p.stride = p.rowBytes + padding;
  p.data.assign(static_cast<std::size_t>(p.stride) * height, 0xEE);
  const RgbImage texture = TexturedImage(static_cast<int>(width), static_cast<int>(height), seed);
  Lcg noise{seed};
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = &p.data[static_cast<std::size_t>(y) * p.stride];
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* rgb = texture.at(static_cast<int>(x), static_cast<int>(y));
      if (mode == kRgb24) {
        std::memcpy(row + x * 3, rgb, 3);
      } else if (mode == kGray8) {
        row[x] = rgb[1];
      } else if (mode == kIndexed8) {
        row[x] = rgb[1] % 4;
      }
    }
    if (mode == kBlackWhite1) {
      for (std::uint32_t b = 0; b < p.rowBytes; ++b) row[b] = static_cast<std::uint8_t>(noise.Next());
      // The padding bits of a row's last byte come back as zero.
      if (width % 8 != 0) row[p.rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
    }
  }
  return p;
}

BitmapData* BitmapOf(const Picture& p, std::uint32_t resolution) {
  static BitmapPalette palette = [] {
    BitmapPalette four{};
    four.count = 4;
    four.colors[0] = {255, 0, 0};
    four.colors[1] = {0, 255, 0};
    four.colors[2] = {0, 0, 255};
    four.colors[3] = {9, 8, 7};
    return four;
  }();
  BitmapData* bitmap = AllocBitmapData();
  std::uint8_t* block = static_cast<std::uint8_t*>(GlobalAllocZeroed(p.data.size()));
  std::memcpy(block, p.data.data(), p.data.size());
  SetBitmapData(bitmap, block, p.width, p.height, p.stride, resolution, p.mode,
                p.mode == kIndexed8 ? 4 : 0, &palette);
  return bitmap;
}

// The file as bytes, written by ToPNG with `options` on a pool of
// `threads` threads.
std::vector<std::uint8_t> Write(const std::string& path, const BitmapData* bitmap,
                                const PngWriteOptions& options, int threads) {
  ScopedWorkerPool pool(threads);
  EXPECT_TRUE(ToPNG(path, bitmap, options));
  return fixtures::ReadBytes(path);
}

// The image data of a file, inflated by zlib itself (which checks the
// stream's header and adler32): every row with its filter byte.
bool InflateImageData(const std::vector<std::uint8_t>& file, std::size_t expected,
                      std::vector<std::uint8_t>* rows) {
  std::vector<std::uint8_t> stream;
  for (const auto& chunk : fixtures::ParseChunks(file)) {
    if (chunk.type == "IDAT") stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
  }
  rows->assign(expected + 1, 0);
  uLongf size = static_cast<uLongf>(rows->size());
  if (uncompress(rows->data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return false;
  rows->resize(size);
  return true;
}

TEST(PngBandsTest, FilesReadBackToTheirPixels) {
  const std::string path = ScratchDir("png_bands_pixels") + "/b.png";
  struct Case {
    const char* label;
    std::int32_t mode;
    std::uint32_t width, height, padding;
  };
  const std::uint32_t band = kPngBandRows;
  const std::vector<Case> cases = {
      {"a mosaic of several bands", kRgb24, 301, 5 * band + 17, 0},
      {"padded rows", kRgb24, 37, 2 * band + 3, 1},
      {"one row", kRgb24, 90, 1, 0},
      {"fewer rows than a band", kRgb24, 60, band - 1, 0},
      {"exactly a band", kRgb24, 60, band, 0},
      {"a band and a row", kRgb24, 60, band + 1, 0},
      {"tall and thin", kRgb24, 1, 20 * band + 5, 0},
      {"gray", kGray8, 45, 2 * band + 9, 3},
      {"black and white", kBlackWhite1, 45, band + 2, 0},
      {"palette", kIndexed8, 20, band + 7, 0},
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    for (const int level : {1, 0}) {
      SCOPED_TRACE(std::string(c.label) + ", level " + std::to_string(level));
      const Picture p = MakePicture(c.mode, c.width, c.height, c.padding, seed++);
      BitmapData* bitmap = BitmapOf(p, 240);
      const std::vector<std::uint8_t> file = Write(path, bitmap, Banded(level), 3);
      FreeBitmapData(bitmap, true);

      const auto chunks = fixtures::ParseChunks(file);
      std::vector<std::string> types;
      for (const auto& chunk : chunks) {
        if (types.empty() || types.back() != chunk.type) types.push_back(chunk.type);
      }
      EXPECT_EQ(types, c.mode == kIndexed8
                           ? std::vector<std::string>({"IHDR", "PLTE", "pHYs", "IDAT", "IEND"})
                           : std::vector<std::string>({"IHDR", "pHYs", "IDAT", "IEND"}));

      // The stream as zlib reads it: one filter byte per row, Paeth at
      // level 1, none when stored.
      std::vector<std::uint8_t> rows;
      const std::size_t lineBytes = p.rowBytes + 1;
      ASSERT_TRUE(InflateImageData(file, lineBytes * c.height, &rows));
      ASSERT_EQ(rows.size(), lineBytes * c.height);
      for (std::uint32_t r = 0; r < c.height; ++r) {
        ASSERT_EQ(rows[r * lineBytes], level == 1 ? 4 : 0) << "row " << r;
      }

      // The pixels and resolution as libpng reads them.
      BitmapData* back = nullptr;
      ASSERT_TRUE(FromPNG(path, &back));
      EXPECT_EQ(back->colorMode, c.mode);
      EXPECT_EQ(back->width, c.width);
      EXPECT_EQ(back->height, c.height);
      EXPECT_EQ(back->resolution, 240u);
      for (std::uint32_t r = 0; r < c.height; ++r) {
        ASSERT_EQ(std::memcmp(back->pixels + r * back->stride, &p.data[r * p.stride], p.rowBytes), 0)
            << "row " << r;
      }
      FreeBitmapData(back, true);
    }
  }
}

// The bands are fixed and so are the bytes, however the bands are spread
// over threads and groups; and ending every band costs only a few bytes
// against one stream through libpng.
TEST(PngBandsTest, TheSameFileOnAnyNumberOfThreads) {
  const std::string dir = ScratchDir("png_bands_threads");
  const Picture p = MakePicture(kRgb24, 150, 29 * kPngBandRows + 5, 0, 4);
  BitmapData* bitmap = BitmapOf(p, 300);
  for (const int level : {1, 0}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::vector<std::uint8_t> one = Write(dir + "/1.png", bitmap, Banded(level), 1);
    for (const int threads : {2, 3, 7}) {
      EXPECT_EQ(Write(dir + "/n.png", bitmap, Banded(level), threads), one) << threads << " threads";
    }
    PngWriteOptions oneStream = Banded(level);
    oneStream.inBands = false;
    const std::vector<std::uint8_t> libpng = Write(dir + "/libpng.png", bitmap, oneStream, 1);
    EXPECT_LE(one.size(), libpng.size() + libpng.size() / 50);
  }
  FreeBitmapData(bitmap, true);
}

TEST(PngBandsTest, AFullDiskIsAFailedWriteWithLibpngsMessage) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  const Picture p = MakePicture(kRgb24, 200, 3 * kPngBandRows, 0, 5);
  BitmapData* bitmap = BitmapOf(p, 300);
  ScopedWorkerPool pool(3);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ToPNG(full, bitmap, Banded(1)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "libpng error: Write Error\n");
  std::fclose(full);
  FreeBitmapData(bitmap, true);
}

}  // namespace
