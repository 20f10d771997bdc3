/*
 * Checks the PNG reader, through FromPNG and LoadPngRaster, against files whose samples are known.
 * Tests of good files build a PngFile, write it with libpng, read it back and compare pixels,
 * stride, mode and resolution. Tests of bad files cut, alter or assemble the bytes by hand and
 * expect false, a null bitmap and a message on stderr. GoogleTest allows one stderr capture at a
 * time, so each capture has to be fetched before the next one starts. Bitmaps and rasters that
 * were read successfully belong to the test, which frees them with FreeBitmapData and
 * DestroyRaster.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/png_support.h"
#include "image/raster.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_paths.h"

namespace {

using fixtures::PngFile;

struct Kind {
  int colorType;
  int bitDepth;
};

// Labels a case by the numeric PNG color type, so a failure inside the loops tells which file it
// came from.
std::string KindName(const Kind& k, bool interlaced) {
  return "type " + std::to_string(k.colorType) + " depth " + std::to_string(k.bitDepth) +
         (interlaced ? " interlaced" : "");
}

// A linear congruential generator, so the same seed gives the same file on every platform. The low
// bits of such a state repeat quickly (the lowest just alternates), so they are shifted out. The
// 24 bits left are enough for 16-bit samples.
std::uint32_t NextRandom(std::uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

// Fills a picture with repeatable noise. Samples are drawn first and the palette afterwards from
// the same state, so changing either order or count changes the files that a seed stands for.
PngFile RandomFile(const Kind& kind, bool interlaced, png_uint_32 width, png_uint_32 height,
                   std::uint32_t seed) {
  PngFile f;
  f.width = width;
  f.height = height;
  f.colorType = kind.colorType;
  f.bitDepth = kind.bitDepth;
  f.interlaced = interlaced;
  // The number of values a sample can take: 4 at depth 2, 65536 at depth 16.
  const unsigned range = 1u << kind.bitDepth;
  const std::size_t count =
      static_cast<std::size_t>(width) * height * fixtures::Channels(kind.colorType);
  std::uint32_t state = seed;
  // An 8-bit palette gets 200 entries instead of the full 256, which lets the tests see that the
  // reader reports the file's own count. Smaller depths use every index they can express.
  unsigned paletteSize = kind.bitDepth == 8 ? 200 : range;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned v = NextRandom(state) % range;
    // Keeps each index inside the palette; at depth 8 a drawn 250 becomes 50.
    if (kind.colorType == PNG_COLOR_TYPE_PALETTE) v %= paletteSize;
    f.samples.push_back(v);
  }
  if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
    for (unsigned i = 0; i < paletteSize; ++i) {
      // Braces evaluate their items from left to right, so red, green and blue are drawn in a
      // fixed order.
      f.palette.push_back(png_color{static_cast<png_byte>(NextRandom(state)),
                                    static_cast<png_byte>(NextRandom(state)),
                                    static_cast<png_byte>(NextRandom(state))});
    }
  }
  return f;
}

// What the reader should make of a file: the bitmap's mode, stride and bytes.
struct Expected {
  std::int32_t colorMode = -1;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Works out the reader's result from the samples alone, without calling the reader. One-bit gray
// stays packed; every other kind becomes one byte per color or palette index, with alpha blended
// away.
Expected ExpectedBitmap(const PngFile& f) {
  Expected e;
  const int channels = fixtures::Channels(f.colorType);
  const bool alpha = f.colorType == PNG_COLOR_TYPE_GRAY_ALPHA || f.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  // Alpha is no output channel, so RGBA yields three bytes per pixel and gray with alpha yields
  // one.
  const int colors = alpha ? channels - 1 : channels;
  if (f.colorType == PNG_COLOR_TYPE_GRAY && f.bitDepth == 1) {
    // Black and white rows keep the file's packing, so PackRow already gives the expected bytes,
    // including zero bits after the last pixel.
    e.colorMode = kBlackWhite1;
    e.stride = (f.width + 7) / 8;
    for (png_uint_32 r = 0; r < f.height; ++r) {
      const std::vector<png_byte> row = fixtures::PackRow(f, r);
      e.bytes.insert(e.bytes.end(), row.begin(), row.end());
    }
    return e;
  }
  // Palette files of any depth become one index byte per pixel, so a 1-bit palette file is widened
  // where a 1-bit gray file is not.
  e.colorMode = f.colorType == PNG_COLOR_TYPE_PALETTE ? kIndexed8 : colors == 3 ? kRgb24 : kGray8;
  // Rows have no padding: 13 RGB pixels take 39 bytes.
  e.stride = f.width * colors;
  const bool grayScale = f.colorType == PNG_COLOR_TYPE_GRAY || f.colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
  // Small gray depths are stretched to the full byte range: 3 * 85 and 15 * 17 are both 255.
  // Palette indexes keep factor 1, because scaling them would point at other colors.
  const unsigned factor = !grayScale ? 1 : f.bitDepth == 2 ? 85 : f.bitDepth == 4 ? 17 : 1;
  for (std::size_t p = 0; p < static_cast<std::size_t>(f.width) * f.height; ++p) {
    const unsigned* s = &f.samples[p * channels];
    // Reduces a sample to 8 bits. 16-bit values keep their high byte without rounding, so 0x12FF
    // becomes 0x12.
    auto top = [&](int k) { return f.bitDepth == 16 ? s[k] >> 8 : s[k] * factor; };
    for (int k = 0; k < colors; ++k) {
      unsigned v = top(k);
      if (alpha) {
        const unsigned a = top(channels - 1);
        // Blends over white, dividing by 256 instead of 255. An opaque 200 therefore becomes 200 *
        // 255 >> 8 = 199, and a fully transparent pixel becomes 255 * 255 >> 8 = 254, not 255.
        v = (v * a + (255 - a) * 255) >> 8;
      }
      e.bytes.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return e;
}

// Blue, green, red of pixel p of a bitmap of any of the reader's modes.
void ExpectedBgr(const BitmapData* b, std::uint32_t row, std::uint32_t col, std::uint8_t bgr[3]) {
  const std::uint8_t* line = b->pixels + static_cast<std::size_t>(row) * b->stride;
  switch (b->colorMode) {
    case kRgb24:
      // The bitmap stores red first, so the outer two bytes trade places.
      bgr[0] = line[col * 3 + 2];
      bgr[1] = line[col * 3 + 1];
      bgr[2] = line[col * 3];
      return;
    case kGray8:
      bgr[0] = bgr[1] = bgr[2] = line[col];
      return;
    case kBlackWhite1:
      // The leftmost pixel is the highest bit: column 9 is bit 6 of byte 1. A set bit is white.
      bgr[0] = bgr[1] = bgr[2] = ((line[col / 8] >> (7 - col % 8)) & 1) ? 255 : 0;
      return;
    default: {
      // Reached for indexed bitmaps. The index must lie within the palette, which RandomFile makes
      // sure of.
      const PaletteColor& c = b->palette.colors[line[col]];
      bgr[0] = c.blue;
      bgr[1] = c.green;
      bgr[2] = c.red;
    }
  }
}

// Runs all 15 pairs of color type and bit depth that PNG allows, plain and interlaced, through
// both readers. The bitmap is checked against ExpectedBitmap first, and then serves as the
// reference for the raster.
TEST(PngReadTest, EveryAcceptedKind) {
  const std::string dir = ScratchDir("png_read_kinds");
  const std::vector<Kind> kinds = {
      {PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},      {PNG_COLOR_TYPE_GRAY, 4},
      {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},     {PNG_COLOR_TYPE_RGB, 8},
      {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_PALETTE, 1},   {PNG_COLOR_TYPE_PALETTE, 2},
      {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},   {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_RGB_ALPHA, 16},
  };
  // Goes up by one for each file, so no two cases share their noise.
  std::uint32_t seed = 7;
  for (const Kind& kind : kinds) {
    for (bool interlaced : {false, true}) {
      const std::string name = KindName(kind, interlaced);
      SCOPED_TRACE(name);
      // Odd sizes exercise partial bytes and every Adam7 pass.
      const PngFile f = RandomFile(kind, interlaced, 13, 11, seed++);
      const std::string path = dir + "/kind.png";
      ASSERT_TRUE(fixtures::WritePng(path, f));
      const auto chunks = fixtures::ParseChunks(fixtures::ReadBytes(path));
      ASSERT_FALSE(chunks.empty());
      // Byte 12 of the IHDR data is the interlace method. Checking it proves that the fixture
      // really is interlaced, since the pixels alone would not show it.
      ASSERT_EQ(chunks[0].data[12], interlaced ? 1 : 0);
      const Expected e = ExpectedBitmap(f);

      BitmapData* bitmap = nullptr;
      ASSERT_TRUE(FromPNG(path, &bitmap));
      ASSERT_NE(bitmap, nullptr);
      EXPECT_EQ(bitmap->width, 13u);
      EXPECT_EQ(bitmap->height, 11u);
      EXPECT_EQ(bitmap->colorMode, e.colorMode);
      EXPECT_EQ(bitmap->stride, e.stride);
      // These files carry no pHYs chunk, so the reader's default of 200 applies.
      EXPECT_EQ(bitmap->resolution, 200u);
      ASSERT_NE(bitmap->pixels, nullptr);
      // The stride was compared above, so a wrong row length shows up there and not just as
      // shifted bytes here.
      EXPECT_EQ(std::vector<std::uint8_t>(bitmap->pixels, bitmap->pixels + e.bytes.size()), e.bytes);
      if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
        EXPECT_EQ(bitmap->colorsUsed, static_cast<std::int32_t>(f.palette.size()));
        ASSERT_EQ(bitmap->palette.count, f.palette.size());
        for (std::size_t i = 0; i < f.palette.size(); ++i) {
          EXPECT_EQ(bitmap->palette.colors[i].red, f.palette[i].red);
          EXPECT_EQ(bitmap->palette.colors[i].green, f.palette[i].green);
          EXPECT_EQ(bitmap->palette.colors[i].blue, f.palette[i].blue);
        }
      } else {
        // Gray and RGB bitmaps report no palette colors.
        EXPECT_EQ(bitmap->colorsUsed, 0);
      }

      // The Raster of the same file: blue, green, red of every pixel.
      std::int32_t resolution = 0;
      Raster* raster = LoadPngRaster(path, &resolution);
      ASSERT_NE(raster, nullptr);
      EXPECT_EQ(resolution, 200);
      ASSERT_EQ(raster->width, 13);
      ASSERT_EQ(raster->height, 11);
      // Differences are counted and reported once, so a broken channel gives one failure instead
      // of up to 143.
      int mismatches = 0;
      for (std::uint32_t r = 0; r < 11; ++r) {
        for (std::uint32_t c = 0; c < 13; ++c) {
          std::uint8_t bgr[3];
          ExpectedBgr(bitmap, r, c, bgr);
          const std::uint8_t* px = RasterPixel(raster, static_cast<int>(r), static_cast<int>(c));
          // A raster pixel has a fourth byte, which must be 0 even for files with alpha.
          if (px[0] != bgr[0] || px[1] != bgr[1] || px[2] != bgr[2] || px[3] != 0) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0);
      DestroyRaster(raster);
      FreeBitmapData(bitmap, true);
    }
  }
}

// One-pixel-row files with chosen samples.
BitmapData* ReadSamples(const std::string& path, int colorType, int bitDepth,
                        std::vector<unsigned> samples) {
  PngFile f;
  f.colorType = colorType;
  f.bitDepth = bitDepth;
  // The width follows from the sample count: four RGBA samples make one pixel, five gray samples
  // make five. The count must be a multiple of the channels.
  f.width = static_cast<png_uint_32>(samples.size() / fixtures::Channels(colorType));
  f.height = 1;
  f.samples = std::move(samples);
  // Null stands for a failed write as well as a failed read. A bitmap that is returned has to be
  // freed by the caller.
  if (!fixtures::WritePng(path, f)) return nullptr;
  BitmapData* bitmap = nullptr;
  return FromPNG(path, &bitmap) ? bitmap : nullptr;
}

// Checks the conversions against literal numbers, so an error shared by the reader and the formula
// in ExpectedBitmap would still be noticed.
TEST(PngReadTest, SampleConversions) {
  const std::string path = ScratchDir("png_read_samples") + "/s.png";
  struct Case {
    const char* label;
    int colorType, bitDepth;
    std::vector<unsigned> samples;
    std::vector<std::uint8_t> expected;
  };
  // The blended values come from (v * a + (255 - a) * 255) >> 8. For black at alpha 128 that is
  // 127 * 255 >> 8 = 32385 >> 8 = 126. In the 16-bit RGBA case the samples are cut to their high
  // bytes first, so 0xC8FF with alpha 0xFF00 is 200 at 255 and gives 199.
  const std::vector<Case> cases = {
      {"rgba opaque", PNG_COLOR_TYPE_RGB_ALPHA, 8, {200, 100, 0, 255}, {199, 99, 0}},
      {"rgba transparent", PNG_COLOR_TYPE_RGB_ALPHA, 8, {12, 200, 77, 0}, {254, 254, 254}},
      {"rgba opaque white", PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 128, 0, 255}, {254, 127, 0}},
      {"gray alpha half", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 128}, {126}},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, {0x1234, 0xFFFF, 0x00FF}, {0x12, 0xFF, 0x00}},
      {"gray 16", PNG_COLOR_TYPE_GRAY, 16, {0x1234, 0xFFFF}, {0x12, 0xFF}},
      {"rgba 16 opaque", PNG_COLOR_TYPE_RGB_ALPHA, 16, {0xC8FF, 0x6400, 0, 0xFF00}, {199, 99, 0}},
      {"gray 2", PNG_COLOR_TYPE_GRAY, 2, {0, 1, 2, 3, 3}, {0, 85, 170, 255, 255}},
      {"gray 4", PNG_COLOR_TYPE_GRAY, 4, {0, 1, 8, 15}, {0, 17, 136, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BitmapData* bitmap = ReadSamples(path, c.colorType, c.bitDepth, c.samples);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(bitmap->pixels, bitmap->pixels + c.expected.size()),
              c.expected);
    FreeBitmapData(bitmap, true);
  }
}

TEST(PngReadTest, RgbRowsKeepTheirOrderAndStride) {
  const std::string path = ScratchDir("png_read_rgb") + "/rgb.png";
  std::vector<unsigned> samples;
  // Thirty different values from 0 to 203, so any swapped channel or moved byte is visible. They
  // form one row of 10 pixels.
  for (unsigned i = 0; i < 30; ++i) samples.push_back(i * 7);
  BitmapData* bitmap = ReadSamples(path, PNG_COLOR_TYPE_RGB, 8, samples);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->colorMode, kRgb24);
  EXPECT_EQ(bitmap->width, 10u);
  // Exactly 10 * 3 bytes; a stride rounded up to a multiple of four would be 32.
  EXPECT_EQ(bitmap->stride, 30u);
  for (unsigned i = 0; i < 30; ++i) EXPECT_EQ(bitmap->pixels[i], i * 7);
  FreeBitmapData(bitmap, true);
}

// Writes the same small picture with different pHYs chunks and expects both readers to report the
// same resolution.
TEST(PngReadTest, ResolutionFromPhys) {
  const std::string path = ScratchDir("png_read_phys") + "/p.png";
  struct Case {
    bool phys;
    png_uint_32 ppm;
    int unit;
    std::uint32_t resolution;
  };
  // Resolutions are dots per inch, pixels per meter times 0.0254: 11811 gives 299.9994, hence 300.
  // A chunk with an unknown unit counts as no chunk and leaves 200, while a metric value of 0 is
  // taken as it stands and gives 0.
  const std::vector<Case> cases = {
      {true, 11811, PNG_RESOLUTION_METER, 300},  {true, 3780, PNG_RESOLUTION_METER, 96},
      {true, 2835, PNG_RESOLUTION_METER, 72},    {true, 2500, PNG_RESOLUTION_METER, 63},
      {true, 7874, PNG_RESOLUTION_METER, 200},   {true, 0, PNG_RESOLUTION_METER, 0},
      {true, 11811, PNG_RESOLUTION_UNKNOWN, 200}, {false, 0, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ppm " << c.ppm << " unit " << c.unit << " phys " << c.phys);
    PngFile f;
    f.width = 2;
    f.height = 2;
    f.samples = {1, 2, 3, 4};
    f.writePhys = c.phys;
    f.ppmX = c.ppm;
    f.ppmY = 1;  // the vertical value is not used
    f.physUnit = c.unit;
    ASSERT_TRUE(fixtures::WritePng(path, f));
    BitmapData* bitmap = nullptr;
    ASSERT_TRUE(FromPNG(path, &bitmap));
    EXPECT_EQ(bitmap->resolution, c.resolution);
    FreeBitmapData(bitmap, true);
    // Starts at -1, a value no case expects, so the comparison fails if LoadPngRaster leaves the
    // variable alone.
    std::int32_t resolution = -1;
    Raster* raster = LoadPngRaster(path, &resolution);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(resolution, static_cast<std::int32_t>(c.resolution));
    DestroyRaster(raster);
  }
}

// Pins the results of the reader's own arithmetic, which can fall below the rounded exact product:
// the largest input would be about 109092169.3 in exact arithmetic, yet 109092168 is expected.
// Changing the order or type of the calculation can break these values.
TEST(PngReadTest, ResolutionFormula) {
  EXPECT_EQ(ResolutionFromPixelsPerMeter(11811), 300u);
  EXPECT_EQ(ResolutionFromPixelsPerMeter(3780), 96u);
  EXPECT_EQ(ResolutionFromPixelsPerMeter(3779), 96u);
  EXPECT_EQ(ResolutionFromPixelsPerMeter(2835), 72u);
  EXPECT_EQ(ResolutionFromPixelsPerMeter(2500), 63u);  // 63.5 in exact arithmetic
  EXPECT_EQ(ResolutionFromPixelsPerMeter(0), 0u);
  EXPECT_EQ(ResolutionFromPixelsPerMeter(0xFFFFFFFFu), 109092168u);
}

TEST(PngReadTest, MissingFile) {
  const std::string path = ScratchDir("png_read_missing") + "/none.png";
  testing::internal::CaptureStderr();
  // A made-up non-null pointer, never followed, to prove that FromPNG resets the output when it
  // fails.
  BitmapData* bitmap = reinterpret_cast<BitmapData*>(1);
  EXPECT_FALSE(FromPNG(path, &bitmap));
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: can't open ' " + path + " '\n\n");

  testing::internal::CaptureStderr();
  // An empty path takes the same route as a missing file; the message then has nothing between its
  // two inner spaces.
  EXPECT_FALSE(FromPNG("", &bitmap));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: can't open '  '\n\n");

  // Starts at 5 to show that the resolution is set to the default even though no raster is
  // returned.
  std::int32_t resolution = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadPngRaster(path, &resolution), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(resolution, 200);
}

TEST(PngReadTest, NotAPngFile) {
  const std::string path = ScratchDir("png_read_text") + "/text.png";
  // Longer than the 8-byte PNG signature, so the file is turned down for its content and not for
  // being too short.
  const std::string text = "This is plain text, not a picture at all.\n";
  ASSERT_TRUE(fixtures::WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
  testing::internal::CaptureStderr();
  BitmapData* bitmap = nullptr;
  EXPECT_FALSE(FromPNG(path, &bitmap));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bitmap, nullptr);
  // Looks for libpng's phrase within the output, leaving room for whatever surrounds it.
  EXPECT_NE(err.find("Not a PNG file"), std::string::npos) << err;
  // The file was closed: it can be removed and recreated at once.
  EXPECT_EQ(std::remove(path.c_str()), 0);
}

// Cuts a valid file at several lengths and expects both readers to fail, even where all pixels are
// present and just the end chunk is damaged.
TEST(PngReadTest, TruncatedFilesFailCleanly) {
  const std::string dir = ScratchDir("png_read_truncated");
  // Noise barely compresses, so the 3600 sample bytes make the image data by far the largest part
  // and half the file's size falls inside it.
  PngFile f = RandomFile({PNG_COLOR_TYPE_RGB, 8}, false, 40, 30, 99);
  ASSERT_TRUE(fixtures::WritePng(dir + "/whole.png", f));
  const std::vector<std::uint8_t> whole = fixtures::ReadBytes(dir + "/whole.png");
  // Keeps the fixed lengths inside the file and the subtractions below from wrapping.
  ASSERT_GT(whole.size(), 100u);
  // Cuts inside the signature, the header, the image data and the end chunk.
  const std::vector<std::size_t> lengths = {0, 4, 8, 20, 33, 50, whole.size() / 2, whole.size() - 13,
                                            whole.size() - 1};
  // Length 33 is the signature plus the 25-byte IHDR chunk, so nothing follows a whole header.
  // Size minus 13 removes the 12-byte IEND chunk and the last CRC byte before it; size minus 1
  // damages IEND's own CRC.
  for (std::size_t length : lengths) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const std::string path = dir + "/cut.png";
    ASSERT_TRUE(fixtures::WriteBytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + length)));
    testing::internal::CaptureStderr();
    BitmapData* bitmap = nullptr;
    EXPECT_FALSE(FromPNG(path, &bitmap));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_FALSE(err.empty());
    std::int32_t resolution = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadPngRaster(path, &resolution), nullptr);
    testing::internal::GetCapturedStderr();
    // The default is reported even when the cut comes before any header was read.
    EXPECT_EQ(resolution, 200);
  }
}

TEST(PngReadTest, CorruptImageDataFails) {
  const std::string dir = ScratchDir("png_read_corrupt");
  // Noise again, so that the image data outweighs the other chunks and the middle of the file lies
  // in it.
  PngFile f = RandomFile({PNG_COLOR_TYPE_GRAY, 8}, false, 20, 20, 5);
  ASSERT_TRUE(fixtures::WritePng(dir + "/whole.png", f));
  std::vector<std::uint8_t> bytes = fixtures::ReadBytes(dir + "/whole.png");
  // Flip a byte in the middle of the image data: the chunk's CRC no longer
  // matches.
  bytes[bytes.size() / 2] ^= 0x5A;
  ASSERT_TRUE(fixtures::WriteBytes(dir + "/bad.png", bytes));
  testing::internal::CaptureStderr();
  BitmapData* bitmap = nullptr;
  EXPECT_FALSE(FromPNG(dir + "/bad.png", &bitmap));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(bitmap, nullptr);
}

// Builds a file with any header values but hardly any pixels. PutChunk gives the header a matching
// CRC, so a refusal comes from the values themselves and not from a checksum. Huge sizes cost no
// more than small ones.
std::vector<std::uint8_t> HeaderOnlyFile(std::uint32_t width, std::uint32_t height, int bitDepth,
                                         int colorType) {
  std::vector<std::uint8_t> bytes = fixtures::Signature();
  fixtures::PutChunk(bytes, "IHDR", fixtures::Ihdr(width, height, bitDepth, colorType));
  // A little image data; reading stops long before it would be needed.
  fixtures::PutChunk(bytes, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  fixtures::PutChunk(bytes, "IEND", {});
  return bytes;
}

TEST(PngReadTest, RefusedColorTypes) {
  const std::string path = ScratchDir("png_read_refused") + "/r.png";
  // The numbers PNG leaves undefined; the valid color types are 0, 2, 3, 4 and 6. Size and depth
  // are ordinary, so the type is the one reason for refusal.
  for (int colorType : {1, 5, 7}) {
    SCOPED_TRACE(colorType);
    ASSERT_TRUE(fixtures::WriteBytes(path, HeaderOnlyFile(4, 4, 8, colorType)));
    testing::internal::CaptureStderr();
    BitmapData* bitmap = nullptr;
    EXPECT_FALSE(FromPNG(path, &bitmap));
    // The library rejects the header before the reader sees the type.
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(bitmap, nullptr);
  }
}

// The complete stderr text for a picture over the limit. Tests compare it whole, so a change to
// the reader's wording has to be made here too.
std::string OverLimit(std::uint32_t width, std::uint32_t height, std::uint64_t limit) {
  return "Memory full\nThe picture has " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + std::to_string(limit) +
         " pixels (IMAGESTITCHING_MAX_PIXELS)\n";
}

// Shows that the pixel count is judged from the header, before the rows are read, and how the
// environment variable changes the limit.
TEST(PngReadTest, PictureOverThePixelLimitIsRefusedFromItsHeader) {
  const std::string path = ScratchDir("png_read_huge") + "/h.png";
  struct Case {
    const char* variable;  // IMAGESTITCHING_MAX_PIXELS, or nullptr
    std::uint32_t width, height;
    int colorType;
    std::uint64_t limit;  // in force; 0 when the header passes
  };
  const std::uint64_t standard = kDefaultMaxPixels;
  // The limit itself is still allowed: with 100, a 10 x 10 picture passes and 11 x 10 = 110 does
  // not. Likewise 20000 x 15000 is exactly 300000000 and passes. Pixels are counted, not bytes, so
  // RGB and gray share the same limit.
  const Case cases[] = {
      // 100000 x 100000 RGB: 30 GB; 70000 x 70000 gray: 4.9 GB.
      {nullptr, 100000, 100000, PNG_COLOR_TYPE_RGB, standard},
      {nullptr, 70000, 70000, PNG_COLOR_TYPE_GRAY, standard},
      {nullptr, 20000, 20000, PNG_COLOR_TYPE_RGB, standard},
      // 16384 x 8192 is exactly the default.
      {nullptr, 16384, 8193, PNG_COLOR_TYPE_GRAY, standard},
      {nullptr, 16384, 8192, PNG_COLOR_TYPE_GRAY, 0},
      {"100", 10, 10, PNG_COLOR_TYPE_RGB, 0},
      {"100", 11, 10, PNG_COLOR_TYPE_RGB, 100},
      {"300000000", 20000, 15000, PNG_COLOR_TYPE_GRAY, 0},
      // Anything but a positive decimal number leaves the default.
      {"0", 20000, 20000, PNG_COLOR_TYPE_GRAY, standard},
      {"-5", 20000, 20000, PNG_COLOR_TYPE_GRAY, standard},
      {"12abc", 20000, 20000, PNG_COLOR_TYPE_GRAY, standard},
      {"", 20000, 20000, PNG_COLOR_TYPE_GRAY, standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + ": " +
                 std::to_string(c.width) + " x " + std::to_string(c.height));
    // Must be in place before FromPNG runs. It is declared inside the loop, so each case has its
    // own setting.
    ScopedEnvironment limit(kMaxPixelsVariable, c.variable);
    ASSERT_TRUE(fixtures::WriteBytes(path, HeaderOnlyFile(c.width, c.height, 8, c.colorType)));
    testing::internal::CaptureStderr();
    BitmapData* bitmap = nullptr;
    // False in every case, since even an accepted header is followed by far too little image data.
    // The message below tells the two outcomes apart.
    EXPECT_FALSE(FromPNG(path, &bitmap));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bitmap, nullptr);
    if (c.limit != 0) {
      // Compares the whole output, so a refusal must not add any libpng message.
      EXPECT_EQ(err, OverLimit(c.width, c.height, c.limit));
    } else {
      // Accepted: the reader goes on and finds the rows missing.
      EXPECT_EQ(err.find("Memory full"), std::string::npos) << err;
      EXPECT_NE(err.find("libpng error"), std::string::npos) << err;
    }
  }
}

TEST(PngReadTest, StreamFormReadsFromTheCurrentPositionAndKeepsTheStream) {
  const std::string path = ScratchDir("png_read_stream") + "/s.png";
  PngFile f;
  f.width = 3;
  f.height = 2;
  f.colorType = PNG_COLOR_TYPE_RGB;
  // 3 x 2 RGB pixels need 18 samples; the last is 17 * 10 = 170, which is checked after reading.
  for (unsigned i = 0; i < 18; ++i) f.samples.push_back(i * 10);
  ASSERT_TRUE(fixtures::WritePng(path, f));
  std::vector<std::uint8_t> bytes = fixtures::ReadBytes(path);
  // Four bytes in front of the signature make a read from the start of the file fail, so success
  // proves that the reader begins where the stream stands.
  bytes.insert(bytes.begin(), {'j', 'u', 'n', 'k'});
  ASSERT_TRUE(fixtures::WriteBytes(path, bytes));

  std::FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
  BitmapData* bitmap = nullptr;
  ASSERT_TRUE(FromPNG(stream, &bitmap, kNoPixelLimit));
  EXPECT_EQ(bitmap->width, 3u);
  EXPECT_EQ(bitmap->pixels[17], 170);
  FreeBitmapData(bitmap, true);
  // Still open: it can be read again from the start of the picture.
  ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
  testing::internal::CaptureStderr();
  // The picture has 3 x 2 = 6 pixels, one more than the limit of 5 passed in here. That the
  // message appears also proves the stream could still be read.
  EXPECT_FALSE(FromPNG(stream, &bitmap, 5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), OverLimit(3, 2, 5));
  // Closing stays the caller's job after a successful read and after a failed one.
  std::fclose(stream);
}

// The plug-in reads its own temporary file back without checking its
// checksums; every other read checks them. A file whose image data ends in
// a wrong adler32 (and so has a wrong chunk CRC as well) fails the checked
// read, and the unchecked read gives the pixels that were written.
TEST(PngReadTest, ChecksumsGoUncheckedOnlyWhenAsked) {
  const std::string path = ScratchDir("png_read_checksums") + "/c.png";
  // The 17 x 9 RGB picture has just 459 sample bytes, small enough for libpng to put all its data
  // into one IDAT chunk.
  PngFile f = RandomFile({PNG_COLOR_TYPE_RGB, 8}, false, 17, 9, 3);
  ASSERT_TRUE(fixtures::WritePng(path, f));
  BitmapData* good = nullptr;
  // Read before the file is altered, to serve as the reference for the unchecked read.
  ASSERT_TRUE(FromPNG(path, &good));
  std::vector<std::uint8_t> bytes = fixtures::ReadBytes(path);
  // The only IDAT chunk: its data ends with the stream's adler32.
  std::size_t at = 8, idatEnd = 0;
  while (at + 8 <= bytes.size()) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the type sits at
    // at + 4 and the data ends at at + 8 + length.
    if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) {
      ASSERT_EQ(idatEnd, 0u) << "one IDAT chunk expected";
      idatEnd = at + 8 + length;
    }
    at += 12 + length;
  }
  ASSERT_GT(idatEnd, 12u);
  // Changes one bit of the stored adler32. The compressed pixels before it stay intact, which is
  // why an unchecked read can still return them all.
  bytes[idatEnd - 1] ^= 0x01;
  ASSERT_TRUE(fixtures::WriteBytes(path, bytes));

  std::FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  BitmapData* bitmap = nullptr;
  testing::internal::CaptureStderr();
  // Without the fourth argument the checks are on, so this read has to fail.
  EXPECT_FALSE(FromPNG(stream, &bitmap, kNoPixelLimit));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("libpng error"), std::string::npos);
  // The failed read has moved the stream, and FromPNG starts at the current position, so it is set
  // back by hand.
  ASSERT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(FromPNG(stream, &bitmap, kNoPixelLimit, false));
  // With checks off, the wrong checksums must not even cause a warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::fclose(stream);
  ASSERT_EQ(bitmap->height, good->height);
  ASSERT_EQ(bitmap->stride, good->stride);
  // Height and stride were asserted equal first, so one size is right for both buffers.
  EXPECT_EQ(std::memcmp(bitmap->pixels, good->pixels, std::size_t{good->stride} * good->height), 0);
  FreeBitmapData(bitmap, true);
  FreeBitmapData(good, true);
}

// Reads every stored .png finding. Whether a file is accepted is left open; what counts is that
// the read returns and that its result and the pointer agree.
TEST(PngReadTest, FuzzFindingsFailCleanly) {
  const std::string dir = SourceDir() + "/tests/image/fuzz_findings";
  DIR* folder = opendir(dir.c_str());
  ASSERT_NE(folder, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // The length test keeps size() - 4 from wrapping for short entries such as "." and skips a
    // file named just ".png".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  }
  closedir(folder);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    BitmapData* bitmap = nullptr;
    if (FromPNG(dir + "/" + name, &bitmap)) {
      EXPECT_NE(bitmap->pixels, nullptr);
      FreeBitmapData(bitmap, true);
    } else {
      EXPECT_EQ(bitmap, nullptr);
    }
    // The text is dropped, but the capture has to end here, before the next file starts a new one.
    testing::internal::GetCapturedStderr();
  }
}

#ifndef _WIN32
// POSIX only: Windows takes file names as UTF-16, converted from UTF-8.
TEST(PngReadTest, FileNamesAreBytes) {
  // Names that are no UTF-8 open as they stand.
  const std::string dir = ScratchDir("png_read_byte_names");
  PngFile f;
  f.width = 2;
  f.height = 2;
  f.samples = {0, 85, 170, 255};
  // A lone Latin-1 byte, two bytes that never occur in UTF-8, and a surrogate encoded in three
  // bytes: each breaks UTF-8 in a different way.
  for (const char* name : {"/caf\xe9.png", "/\xff\xfe.png", "/\xed\xa0\x80.png"}) {
    ASSERT_TRUE(fixtures::WritePng(dir + name, f));
    BitmapData* bitmap = nullptr;
    EXPECT_TRUE(FromPNG(dir + name, &bitmap)) << name;
    // EXPECT_TRUE does not stop the test, so the pointer may still be null here after a failed
    // read.
    if (bitmap) FreeBitmapData(bitmap, true);
  }
}
#endif

}  // namespace
