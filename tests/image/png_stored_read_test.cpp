// The plug-in's own stored file read straight from the file in bands: the
// bitmap libpng reads from it, on any number of threads, and for any file
// not of that form no bitmap and no word, so that libpng reads it. Plain
// RGB photos inflated and unfiltered here: libpng's pixels for every
// filter, and a damaged file left to libpng without a word.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/png_stored_read.h"
#include "image/raster.h"
#include "platform/worker_pool.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

using fixtures::PutChunk;
using fixtures::PutU32;

// A hand-made file: 8-bit RGB rows (filter byte 0 each) in stored blocks of
// the given sizes (then the rest, the last block final), the stream cut
// into IDAT chunks at the given stream offsets, and a pHYs chunk.
struct StoredFile {
  std::uint32_t width = 5, height = 4;
  std::vector<std::size_t> blocks;  // data bytes of the blocks before the last
  std::vector<std::size_t> cuts;    // stream offsets where a new IDAT begins
  std::uint8_t physUnit = 1;
  std::uint32_t ppm = 11811;        // 300 dpi
};

std::vector<std::uint8_t> Rows(const StoredFile& f) {
  std::vector<std::uint8_t> rows;
  Lcg lcg{f.width * 7 + f.height};
  for (std::uint32_t y = 0; y < f.height; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < f.width * 3; ++x) rows.push_back(static_cast<std::uint8_t>(lcg.Next()));
  }
  return rows;
}

std::vector<std::uint8_t> Stream(const std::vector<std::uint8_t>& rows, const std::vector<std::size_t>& blocks) {
  std::vector<std::uint8_t> stream = {0x78, 0x01};
  std::size_t at = 0;
  auto block = [&](std::size_t n, bool last) {
    stream.push_back(last ? 1 : 0);
    stream.push_back(static_cast<std::uint8_t>(n));
    stream.push_back(static_cast<std::uint8_t>(n >> 8));
    stream.push_back(static_cast<std::uint8_t>(~n));
    stream.push_back(static_cast<std::uint8_t>(~n >> 8));
    stream.insert(stream.end(), rows.begin() + static_cast<std::ptrdiff_t>(at),
                  rows.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  };
  for (const std::size_t n : blocks) block(n, false);
  // The rest in blocks of at most 65535 bytes, the last final.
  while (rows.size() - at > 65535) block(65535, false);
  block(rows.size() - at, true);
  PutU32(stream, static_cast<std::uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size()))));
  return stream;
}

std::vector<std::uint8_t> FileOf(const StoredFile& f, const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> file = fixtures::Signature();
  PutChunk(file, "IHDR", fixtures::Ihdr(f.width, f.height, 8, 2));
  std::vector<std::uint8_t> phys;
  PutU32(phys, f.ppm);
  PutU32(phys, f.ppm);
  phys.push_back(f.physUnit);
  PutChunk(file, "pHYs", phys);
  std::size_t at = 0;
  std::vector<std::size_t> ends = f.cuts;
  ends.push_back(stream.size());
  for (const std::size_t end : ends) {
    PutChunk(file, "IDAT", std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                     stream.begin() + static_cast<std::ptrdiff_t>(end)));
    at = end;
  }
  PutChunk(file, "IEND", {});
  return file;
}

// A reader (ReadStoredPng or ReadPlainRgbPng) on a file of these bytes:
// the bitmap or null, and what it printed.
using Reader = bool (*)(std::FILE*, std::uint64_t, BitmapData**);
BitmapData* ReadWith(Reader read, const std::string& path, const std::vector<std::uint8_t>& bytes,
                     std::string* printed) {
  EXPECT_TRUE(fixtures::WriteBytes(path, bytes));
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  EXPECT_NE(stream, nullptr);
  BitmapData* bitmap = reinterpret_cast<BitmapData*>(1);
  testing::internal::CaptureStderr();
  const bool ok = read(stream, kNoPixelLimit, &bitmap);
  *printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, bitmap != nullptr);
  EXPECT_EQ(std::ftell(stream), 0) << "the stream is left where it was";
  std::fclose(stream);
  return bitmap;
}

BitmapData* ReadStored(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* printed) {
  return ReadWith(&ReadStoredPng, path, bytes, printed);
}

BitmapData* ReadPlain(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* printed,
                      bool readBefore = false) {
  const Reader first = [](std::FILE* s, std::uint64_t limit, BitmapData** b) { return ReadPlainRgbPng(s, limit, b); };
  const Reader again = [](std::FILE* s, std::uint64_t limit, BitmapData** b) {
    return ReadPlainRgbPng(s, limit, b, true);
  };
  return ReadWith(readBefore ? again : first, path, bytes, printed);
}

void ExpectSameBitmap(const BitmapData* a, const BitmapData* b) {
  ASSERT_EQ(a->width, b->width);
  ASSERT_EQ(a->height, b->height);
  ASSERT_EQ(a->stride, b->stride);
  EXPECT_EQ(a->colorMode, b->colorMode);
  EXPECT_EQ(a->resolution, b->resolution);
  EXPECT_EQ(a->colorsUsed, b->colorsUsed);
  EXPECT_EQ(std::memcmp(a->pixels, b->pixels, std::size_t{a->stride} * a->height), 0);
}

TEST(PngStoredReadTest, TheWritersFilesGiveLibpngsBitmapOnAnyNumberOfThreads) {
  const std::string path = ScratchDir("png_stored_writer") + "/t.png";
  for (const auto& size : std::vector<std::pair<int, int>>{{301, 5 * 64 + 17}, {90, 1}, {7, 64}, {33, 65}}) {
    SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
    const RgbImage image = TexturedImage(size.first, size.second, 3);
    UniqueRaster raster(CreateRaster(image.width, image.height));
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        raster->pixels[static_cast<std::size_t>(y) * image.width + x] =
            0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      }
    {
      ScopedWorkerPool pool(3);
      ASSERT_TRUE(SavePngRaster(path, raster.get(), 150, FastestPngWriteOptions()));
    }
    BitmapData* libpng = nullptr;
    ASSERT_TRUE(FromPNG(path, &libpng));
    for (const int threads : {1, 4}) {
      ScopedWorkerPool pool(threads);
      std::string printed;
      BitmapData* stored = ReadStored(path, fixtures::ReadBytes(path), &printed);
      ASSERT_NE(stored, nullptr) << threads << " threads";
      EXPECT_EQ(printed, "");
      ExpectSameBitmap(stored, libpng);
      FreeBitmapData(stored, true);
    }
    FreeBitmapData(libpng, true);
  }
}

// Blocks and chunks cut anywhere: a block's header across two chunks, a
// block across several, empty blocks and chunks; the resolution of a pHYs
// per metre or of unknown unit (200).
TEST(PngStoredReadTest, BlocksAndChunksCutAnywhere) {
  const std::string path = ScratchDir("png_stored_cuts") + "/c.png";
  struct Case {
    const char* label;
    StoredFile file;
  };
  const std::vector<Case> cases = {
      {"one block, one chunk", {}},
      {"a header across chunks", {5, 4, {10, 0}, {14}}},
      {"a block across three chunks", {5, 4, {40}, {9, 20, 30}}},
      {"empty blocks and chunks", {5, 4, {0, 16, 0, 0}, {2, 2, 25}}},
      {"unknown unit", {5, 4, {}, {}, 0, 5000}},
      {"a wide row", {30000, 3, {65535, 0}, {70000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint8_t> bytes = FileOf(c.file, Stream(Rows(c.file), c.file.blocks));
    ASSERT_TRUE(fixtures::WriteBytes(path, bytes));
    BitmapData* libpng = nullptr;
    ASSERT_TRUE(FromPNG(path, &libpng));
    std::string printed;
    BitmapData* stored = ReadStored(path, bytes, &printed);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(printed, "");
    ExpectSameBitmap(stored, libpng);
    FreeBitmapData(stored, true);
    FreeBitmapData(libpng, true);
  }
}

// Every file of another form, damaged or not, is left to libpng without a
// word; what FromPNG then says is libpng's.
TEST(PngStoredReadTest, AnyOtherFileIsLeftToLibpng) {
  const std::string path = ScratchDir("png_stored_other") + "/o.png";
  const StoredFile plain;
  const std::vector<std::uint8_t> rows = Rows(plain);
  const std::vector<std::uint8_t> good = FileOf(plain, Stream(rows, {}));
  // Offsets in the good file: the IDAT chunk's data after signature (8),
  // IHDR (25) and pHYs (21).
  const std::size_t idat = 8 + 25 + 21 + 8;
  using Damage = std::function<std::vector<std::uint8_t>()>;
  auto changed = [&](std::size_t at, std::uint8_t value) {
    return [&good, at, value] {
      std::vector<std::uint8_t> b = good;
      b[at] = value;
      return b;
    };
  };
  auto fileWith = [&](std::function<void(std::vector<std::uint8_t>*)> change) {
    return [&rows, plain, change] {
      std::vector<std::uint8_t> stream = Stream(rows, {});
      change(&stream);
      return FileOf(plain, stream);
    };
  };
  const std::vector<std::pair<const char*, Damage>> cases = {
      {"a wrong signature", changed(1, 'Q')},
      {"gray", changed(8 + 8 + 9, 0)},
      {"16 bits", changed(8 + 8 + 8, 16)},
      {"interlaced", changed(8 + 8 + 12, 1)},
      {"wider than libpng takes", [&] {
         StoredFile f = plain;
         std::vector<std::uint8_t> b = FileOf(f, Stream(rows, {}));
         b[16] = 0x00, b[17] = 0x0F, b[18] = 0x42, b[19] = 0x41;  // 1000001
         return b;
       }},
      {"a compressed block", fileWith([](std::vector<std::uint8_t>* s) { (*s)[2] = 0x03; })},
      {"lengths that disagree", fileWith([](std::vector<std::uint8_t>* s) { (*s)[5] ^= 1; })},
      {"a row filter", fileWith([](std::vector<std::uint8_t>* s) { (*s)[7 + 16] = 1; })},
      {"a preset dictionary", fileWith([](std::vector<std::uint8_t>* s) {
         (*s)[1] = 0x20;
         (*s)[1] = static_cast<std::uint8_t>((*s)[1] + 31 - (0x78 * 256 + (*s)[1]) % 31);
       })},
      {"no final block", fileWith([](std::vector<std::uint8_t>* s) { (*s)[2] = 0; })},
      {"bytes after the checksum", fileWith([](std::vector<std::uint8_t>* s) { s->push_back(0); })},
      {"no checksum", fileWith([](std::vector<std::uint8_t>* s) { s->resize(s->size() - 4); })},
      {"a row too few", [&] {
         StoredFile f = plain;
         f.height = 5;
         return FileOf(f, Stream(rows, {}));
       }},
      {"a row too many", [&] {
         StoredFile f = plain;
         f.height = 3;
         return FileOf(f, Stream(rows, {}));
       }},
      {"cut short", [&] { return std::vector<std::uint8_t>(good.begin(), good.end() - 5); }},
      {"another chunk", [&] {
         std::vector<std::uint8_t> b(good.begin(), good.begin() + idat - 8);
         PutChunk(b, "tEXt", {'a', 0, 'b'});
         b.insert(b.end(), good.begin() + idat - 8, good.end());
         return b;
       }},
      {"IEND with data", [&] {
         std::vector<std::uint8_t> b(good.begin(), good.end() - 12);
         PutChunk(b, "IEND", {1});
         return b;
       }},
      {"pHYs after the image data", [&] {
         std::vector<std::uint8_t> b = fixtures::Signature();
         PutChunk(b, "IHDR", fixtures::Ihdr(plain.width, plain.height, 8, 2));
         PutChunk(b, "IDAT", Stream(rows, {}));
         std::vector<std::uint8_t> phys(9, 0);
         PutChunk(b, "pHYs", phys);
         PutChunk(b, "IEND", {});
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string printed;
    EXPECT_EQ(ReadStored(path, c.second(), &printed), nullptr);
    EXPECT_EQ(printed, "");
  }
  // And the good file is taken.
  std::string printed;
  BitmapData* bitmap = ReadStored(path, good, &printed);
  EXPECT_NE(bitmap, nullptr);
  FreeBitmapData(bitmap, true);
}

// A plain RGB file of deflated rows with every filter type in turn, row
// after row, and arbitrary filtered bytes (below `spread`: small ones make
// ties and the zeros at the edges count), the stream cut into IDAT chunks
// of `chunk` bytes.
std::vector<std::uint8_t> DeflatedFile(std::uint32_t width, std::uint32_t height, int level,
                                       std::size_t chunk, std::vector<std::uint8_t>* rows = nullptr,
                                       std::uint32_t spread = 256) {
  std::vector<std::uint8_t> filtered;
  Lcg lcg{width * 31 + height};
  for (std::uint32_t y = 0; y < height; ++y) {
    filtered.push_back(static_cast<std::uint8_t>(y % 5));
    // Runs of a value and noise, so that every predictor wins somewhere.
    for (std::uint32_t x = 0; x < width * 3; ++x)
      filtered.push_back(static_cast<std::uint8_t>((x % 7 < 3 ? lcg.Next() : (x / 7) * 3) % spread));
  }
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<std::uint8_t> stream(size);
  EXPECT_EQ(compress2(stream.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), level), Z_OK);
  stream.resize(size);
  std::vector<std::uint8_t> file = fixtures::Signature();
  PutChunk(file, "IHDR", fixtures::Ihdr(width, height, 8, 2));
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    PutChunk(file, "IDAT", std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                     stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + chunk))));
  PutChunk(file, "IEND", {});
  if (rows) *rows = filtered;
  return file;
}

// libpng's own pixels of a file in memory, 8-bit RGB.
std::vector<std::uint8_t> LibpngPixels(const std::vector<std::uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()), 0);
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
  return pixels;
}

TEST(PngPlainReadTest, EveryFilterGivesLibpngsPixels) {
  const std::string path = ScratchDir("png_plain_filters") + "/f.png";
  struct Case {
    std::uint32_t width, height;
    int level;
    std::size_t chunk;
    std::uint32_t spread;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 6, 100, 256}, {2, 5, 6, 7, 256}, {37, 11, 9, 50, 256},
                                         {301, 10, 1, 4096, 256}, {40, 10, 0, 1 << 20, 256}, {3, 400, 6, 64, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " level " + std::to_string(c.level));
    const std::vector<std::uint8_t> bytes = DeflatedFile(c.width, c.height, c.level, c.chunk, nullptr, c.spread);
    // A first read (zlib's inflate) and a read again (ISA-L's where built
    // with it).
    for (const bool readBefore : {false, true}) {
      SCOPED_TRACE(readBefore ? "read again" : "first read");
      std::string printed;
      BitmapData* bitmap = ReadPlain(path, bytes, &printed, readBefore);
      ASSERT_NE(bitmap, nullptr);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(bitmap->colorMode, kRgb24);
      EXPECT_EQ(bitmap->resolution, 200u);
      const std::vector<std::uint8_t> expected = LibpngPixels(bytes);
      ASSERT_EQ(std::size_t{bitmap->stride} * bitmap->height, expected.size());
      EXPECT_EQ(std::memcmp(bitmap->pixels, expected.data(), expected.size()), 0);
      FreeBitmapData(bitmap, true);
    }
  }
}

// A damaged file, or one whose stream is not exactly the rows, is left to
// libpng without a word.
TEST(PngPlainReadTest, AnyOtherFileIsLeftToLibpng) {
  const std::string path = ScratchDir("png_plain_other") + "/o.png";
  std::vector<std::uint8_t> rows;
  const std::vector<std::uint8_t> good = DeflatedFile(9, 6, 6, 1 << 20, &rows);
  const std::size_t idat = 8 + 25 + 8;  // the image data's first byte
  const std::size_t idatLength = good.size() - 12 - idat - 4;
  auto changed = [&](std::size_t at) {
    std::vector<std::uint8_t> b = good;
    b[at] ^= 0x10;
    return b;
  };
  auto withStream = [&](const std::vector<std::uint8_t>& filtered, std::size_t extra, bool wrongAdler = false) {
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> stream(size);
    compress2(stream.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6);
    stream.resize(size);
    if (wrongAdler) stream.back() ^= 0x01;
    stream.insert(stream.end(), extra, 0);
    std::vector<std::uint8_t> b = fixtures::Signature();
    PutChunk(b, "IHDR", fixtures::Ihdr(9, 6, 8, 2));
    PutChunk(b, "IDAT", stream);
    PutChunk(b, "IEND", {});
    return b;
  };
  // Rows that repeat after 900 bytes, in a stream whose header states a
  // window of 256 bytes: libpng finds a distance too far back.
  auto smallWindow = [&] {
    std::vector<std::uint8_t> filtered(1800);
    Lcg lcg{5};
    for (std::size_t i = 0; i < filtered.size(); ++i)
      filtered[i] = i % 10 == 0 ? 0 : static_cast<std::uint8_t>(i < 900 ? lcg.Next() : filtered[i - 900]);
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> stream(size);
    compress2(stream.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9);
    stream.resize(size);
    stream[0] = 0x08, stream[1] = 0x1D;  // CINFO 0, the check bits
    std::vector<std::uint8_t> b = fixtures::Signature();
    PutChunk(b, "IHDR", fixtures::Ihdr(3, 180, 8, 2));
    PutChunk(b, "IDAT", stream);
    PutChunk(b, "IEND", {});
    return b;
  };
  std::vector<std::uint8_t> badFilter = rows, shortRows = rows, longRows = rows;
  badFilter[28 * 2] = 5;
  shortRows.resize(rows.size() - 1);
  longRows.push_back(0);
  // The last two are refused by the first read only: a read again of a
  // file the first read took cannot meet them unless the file was replaced
  // (ISA-L's inflate keeps to 32 KiB windows and may take a few bytes after
  // the stream), and the pixels' checksum of the two reads finds that.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    bool firstReadOnly;
  };
  const std::vector<Case> cases = {
      {"IHDR's CRC", changed(8 + 8 + 13), false},
      {"IDAT's CRC", changed(idat + idatLength), false},
      {"IEND's CRC", changed(good.size() - 1), false},
      {"the adler32 (and its chunk's CRC)", changed(idat + idatLength - 1), false},
      {"the adler32, its chunk's CRC right", withStream(rows, 0, true), false},
      {"damaged data", changed(idat + 4), false},
      {"a filter type 5", withStream(badFilter, 0), false},
      {"a byte too few", withStream(shortRows, 0), false},
      {"a byte too many", withStream(longRows, 0), false},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 20), false},
      {"bytes after the stream", withStream(rows, 2), true},
      {"a distance past the stated window", smallWindow(), true},
  };
  for (const Case& c : cases) {
    for (const bool readBefore : {false, true}) {
      if (readBefore && c.firstReadOnly) continue;
      SCOPED_TRACE(std::string(c.label) + (readBefore ? ", read again" : ", first read"));
      std::string printed;
      EXPECT_EQ(ReadPlain(path, c.bytes, &printed, readBefore), nullptr);
      EXPECT_EQ(printed, "");
    }
  }
  // What libpng says of the stream past its window.
  ASSERT_TRUE(fixtures::WriteBytes(path, smallWindow()));
  BitmapData* refused = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FromPNG(path, &refused));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too far back"), std::string::npos);
  std::string printed;
  BitmapData* bitmap = ReadPlain(path, withStream(rows, 0), &printed);
  EXPECT_NE(bitmap, nullptr);
  FreeBitmapData(bitmap, true);
}

}  // namespace
