// PNG reading: FromPNG decodes a file through libpng into a new host bitmap;
// LoadPngRaster turns it into a working Raster.
//
// libpng reports errors by jumping back to a recovery point. No C++ object
// with a destructor may lie between the jump and its target, so the decoding
// function keeps all its state in a plain record owned by the caller, and the
// caller releases whatever the record holds on every path.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/png_stored_read.h"
#include "image/png_support.h"
#include "image/raster.h"
#include "platform/captured_output.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"

namespace {

// libpng's messages in the words of its default handlers ("libpng error: ",
// the message, a line end; the same with "libpng warning: "), written with
// WriteDiagnostic so that a worker thread's capture keeps them. The error
// handler must not return: it jumps to the recovery point as the default
// one does.
void CapturedPngError(png_structp png, png_const_charp message) {
  WriteDiagnostic(stderr, "libpng error: ");
  WriteDiagnostic(stderr, message ? message : "undefined");
  WriteDiagnostic(stderr, "\n");
  png_longjmp(png, 1);
}

void CapturedPngWarning(png_structp, png_const_charp message) {
  WriteDiagnostic(stderr, "libpng warning: ");
  WriteDiagnostic(stderr, message);
  WriteDiagnostic(stderr, "\n");
}

// Decoding state of one FromPNG call. Plain data only: it survives a jump.
struct ReadState {
  std::FILE* file;
  png_structp png;
  png_infop info;
  std::uint64_t maxPixels;  // the header's width x height may not exceed it
  bool verifyChecksums;     // the chunks' CRCs and the data's adler32
  BitmapData* bitmap;
  std::uint8_t* pixels;  // global memory, attached to the bitmap at the end
  BitmapPalette palette;
  PngHeapNote heap;  // a block of libpng's own was refused
};

// Rows held before the first row arrives; the block then doubles as rows
// come, so a header that promises more than the file holds costs little.
constexpr std::uint64_t kFirstBlockBytes = 1u << 20;

// Grows the state's pixel block to hold `rows` rows; false when that fails
// (the old block stays in the state for release).
bool GrowPixels(ReadState* state, std::uint64_t* heldRows, std::uint64_t rows, std::size_t rowbytes) {
  if (rows <= *heldRows) return true;
  bool ok = false;
  const std::uint64_t bytes = CheckedBytes(rows, rowbytes, &ok);
  if (!ok) return false;
  void* grown = GlobalResize(state->pixels, *heldRows * rowbytes, bytes);
  if (!grown) return false;
  state->pixels = static_cast<std::uint8_t*>(grown);
  *heldRows = rows;
  return true;
}

// New zero-filled global block of count * size bytes, or null (also when the
// byte count does not fit in 32 bits).
std::uint8_t* NewGlobalBlock(std::uint64_t count, std::uint64_t size) {
  bool ok = false;
  const std::uint64_t bytes = CheckedBytes(count, size, &ok);
  if (!ok) return nullptr;
  return static_cast<std::uint8_t*>(GlobalAllocZeroed(bytes));
}

// Keeps the most significant byte of each big-endian 16-bit sample.
std::uint8_t* ReduceSixteenBit(const std::uint8_t* block, std::size_t rowbytes, png_uint_32 width,
                               png_uint_32 height, unsigned channels) {
  const std::uint64_t samples = static_cast<std::uint64_t>(width) * channels;
  std::uint8_t* out = NewGlobalBlock(static_cast<std::uint64_t>(height), samples);
  if (!out) return nullptr;
  for (png_uint_32 r = 0; r < height; ++r) {
    const std::uint8_t* in = block + static_cast<std::size_t>(r) * rowbytes;
    std::uint8_t* o = out + static_cast<std::size_t>(r) * samples;
    for (std::uint64_t s = 0; s < samples; ++s) o[s] = in[s * 2];
  }
  return out;
}

// One byte per pixel from packed rows of 1, 2 or 4 bits, leftmost pixel in
// the most significant bits. With scaling, gray levels are stretched to
// 0-255 (2 bits: v * 85, 4 bits: v * 17); without, the value is kept.
std::uint8_t* ExpandPackedRows(const std::uint8_t* block, std::size_t rowbytes, png_uint_32 width,
                               png_uint_32 height, unsigned bits, bool scale) {
  std::uint8_t* out = NewGlobalBlock(static_cast<std::uint64_t>(width), height);
  if (!out) return nullptr;
  const unsigned mask = (1u << bits) - 1;
  const unsigned factor = !scale ? 1 : bits == 2 ? 85 : bits == 4 ? 17 : 1;
  const unsigned perByte = 8 / bits;
  for (png_uint_32 r = 0; r < height; ++r) {
    const std::uint8_t* in = block + static_cast<std::size_t>(r) * rowbytes;
    std::uint8_t* o = out + static_cast<std::size_t>(r) * width;
    for (png_uint_32 c = 0; c < width; ++c) {
      const unsigned shift = 8 - bits * (c % perByte + 1);
      const unsigned v = (in[c / perByte] >> shift) & mask;
      o[c] = static_cast<std::uint8_t>(v * factor);
    }
  }
  return out;
}

// Composes each pixel over white and drops its alpha (the last channel):
// v' = (v * a + (255 - a) * 255) >> 8.
std::uint8_t* FlattenAlpha(const std::uint8_t* block, std::size_t rowbytes, png_uint_32 width,
                           png_uint_32 height, unsigned channels) {
  const unsigned colors = channels - 1;
  const std::uint64_t outRow = static_cast<std::uint64_t>(width) * colors;
  std::uint8_t* out = NewGlobalBlock(static_cast<std::uint64_t>(height), outRow);
  if (!out) return nullptr;
  for (png_uint_32 r = 0; r < height; ++r) {
    const std::uint8_t* in = block + static_cast<std::size_t>(r) * rowbytes;
    std::uint8_t* o = out + static_cast<std::size_t>(r) * outRow;
    for (png_uint_32 c = 0; c < width; ++c, in += channels, o += colors) {
      const unsigned a = in[colors];
      for (unsigned k = 0; k < colors; ++k) {
        o[k] = static_cast<std::uint8_t>((in[k] * a + (255 - a) * 255) >> 8);
      }
    }
  }
  return out;
}

// Replaces the state's pixel block by a converted one; false when the new
// block could not be allocated (the old one stays in the state for release),
// which is said as for the other blocks of the read.
bool ReplacePixels(ReadState* state, std::uint8_t* converted) {
  if (!converted) {
    WriteDiagnostic(stderr, "Memory full\n");
    return false;
  }
  GlobalRelease(state->pixels);
  state->pixels = converted;
  return true;
}

// What the header says, as libpng gives it.
struct PngHeader {
  png_uint_32 width, height;
  int bitDepth, colorType, interlace;
};

// The header alone decides whether the picture may be held at all; false
// (with the lines that say why) when width x height exceeds the limit.
bool WithinPixelLimit(const ReadState& state, const PngHeader& header) {
  const std::uint64_t pixelCount = static_cast<std::uint64_t>(header.width) * header.height;
  if (pixelCount <= state.maxPixels) return true;
  WriteDiagnostic(stderr, "Memory full\n");
  char line[200];
  std::snprintf(line, sizeof line,
                "The picture has %lu x %lu pixels, more than the limit of %llu pixels (%s)\n",
                static_cast<unsigned long>(header.width), static_cast<unsigned long>(header.height),
                static_cast<unsigned long long>(state.maxPixels), kMaxPixelsVariable);
  WriteDiagnostic(stderr, line);
  return false;
}

// The bitmap's colour mode and the file's channels per pixel for a PNG
// colour type; false (with the line) for a type the plug-in does not read.
bool ColorModeOf(int colorType, unsigned pixelDepth, std::int32_t* colorMode, unsigned* channels) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      *colorMode = pixelDepth == 1 ? kBlackWhite1 : kGray8;
      *channels = 1;
      return true;
    case PNG_COLOR_TYPE_RGB:
      *colorMode = kRgb24;
      *channels = 3;
      return true;
    case PNG_COLOR_TYPE_PALETTE:
      *colorMode = kIndexed8;
      *channels = 1;
      return true;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      *colorMode = kGray8;
      *channels = 2;
      return true;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      *colorMode = kRgb24;
      *channels = 4;
      return true;
    default:
      WriteDiagnostic(stderr, "Error: Unsuported PNG format\n");
      return false;
  }
}

// Dots per inch from the pHYs chunk when it is given per metre, else 200.
std::uint32_t ResolutionOf(png_structp png, png_infop info) {
  png_uint_32 xPerUnit = 0, yPerUnit = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  if (png_get_pHYs(png, info, &xPerUnit, &yPerUnit, &unit) != 0 &&
      unit == PNG_RESOLUTION_METER) {
    return ResolutionFromPixelsPerMeter(xPerUnit);
  }
  return 200;
}

// The palette of a palette picture into the state (at most 256 colours);
// returns the number of colours used, 0 for other pictures.
std::int32_t CopyPalette(ReadState* state, int colorType) {
  png_colorp filePalette = nullptr;
  int paletteSize = 0;
  if (colorType != PNG_COLOR_TYPE_PALETTE ||
      png_get_PLTE(state->png, state->info, &filePalette, &paletteSize) == 0 || !filePalette) {
    return 0;
  }
  if (paletteSize > 256) paletteSize = 256;
  if (paletteSize < 0) paletteSize = 0;
  for (int i = 0; i < paletteSize; ++i) {
    state->palette.colors[i].red = filePalette[i].red;
    state->palette.colors[i].green = filePalette[i].green;
    state->palette.colors[i].blue = filePalette[i].blue;
  }
  state->palette.count = static_cast<std::uint32_t>(paletteSize);
  return paletteSize;
}

// Every row of every pass straight into the state's pixel block, one
// library call per row. An interlaced picture fills every row from its
// first pass on, so it needs the whole block at once, as does a file the
// plug-in wrote; other pictures get theirs as rows come (the block
// doubles). False (with the line) when the
// block cannot be had; libpng's errors jump to the caller's recovery point.
bool ReadPixelRows(ReadState* state, const PngHeader& header, std::size_t rowbytes) {
  const png_uint_32 height = header.height;
  const bool interlaced = header.interlace != PNG_INTERLACE_NONE;
  std::uint64_t heldRows = height;
  // A file the plug-in wrote itself (read without a pixel limit) states its
  // true size, so its block is taken whole: the doubling's last step would
  // hold the old block and the new one side by side, two large blocks where
  // a 32-bit address space may have room for one.
  const bool ownFile = state->maxPixels == kNoPixelLimit;
  if (!interlaced && rowbytes > 0 && !ownFile) {
    const std::uint64_t firstRows = kFirstBlockBytes / rowbytes;
    if (firstRows < heldRows) heldRows = firstRows < 1 ? 1 : firstRows;
  }
  state->pixels = NewGlobalBlock(heldRows, rowbytes);
  if (!state->pixels) {
    WriteDiagnostic(stderr, "Memory full\n");
    return false;
  }
  const int passes = interlaced ? png_set_interlace_handling(state->png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 i = 0; i < height; ++i) {
      if (i >= heldRows) {
        const std::uint64_t doubled = heldRows * 2;
        if (!GrowPixels(state, &heldRows, doubled < height ? doubled : height, rowbytes)) {
          WriteDiagnostic(stderr, "Memory full\n");
          return false;
        }
      }
      png_bytep row = state->pixels + static_cast<std::size_t>(i) * rowbytes;
      png_read_rows(state->png, &row, nullptr, 1);
    }
  }
  return true;
}

// The rows as read converted into the plug-in's layouts, each conversion
// into a block of its own: 16-bit samples to 8, packed samples to a byte
// each, alpha composed over white. *rowbytes becomes the final row length.
// False when a block cannot be had.
bool ConvertToBitmapLayout(ReadState* state, const PngHeader& header, std::int32_t colorMode,
                           unsigned channels, std::size_t* rowbytes) {
  const png_uint_32 width = header.width, height = header.height;
  const int bitDepth = header.bitDepth;
  if (bitDepth == 16) {
    if (!ReplacePixels(state, ReduceSixteenBit(state->pixels, *rowbytes, width, height, channels))) {
      return false;
    }
    *rowbytes = static_cast<std::size_t>(width) * channels;
  }
  if (bitDepth == 4 || bitDepth == 2 || (bitDepth == 1 && colorMode != kBlackWhite1)) {
    const bool scale = colorMode == kGray8;
    if (!ReplacePixels(state, ExpandPackedRows(state->pixels, *rowbytes, width, height,
                                               static_cast<unsigned>(bitDepth), scale))) {
      return false;
    }
    *rowbytes = width;
  }
  if (header.colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
      header.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    if (!ReplacePixels(state, FlattenAlpha(state->pixels, *rowbytes, width, height, channels))) {
      return false;
    }
    *rowbytes = static_cast<std::size_t>(width) * (channels - 1);
  }
  return true;
}

// The part of FromPNG between the recovery point and the hand-over of the
// bitmap. Everything it acquires is recorded in *state; on false the caller
// releases it. Only plain values live here and in the functions it calls,
// which libpng's errors jump through.
bool DecodePng(ReadState* state) {
  if (setjmp(png_jmpbuf(state->png))) {
    // The library has printed its message.
    return false;
  }
  png_structp png = state->png;
  png_infop info = state->info;
  png_init_io(png, state->file);
  png_set_sig_bytes(png, 0);
  if (!state->verifyChecksums) {
    // Neither computed nor compared.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  }
  png_read_info(png, info);

  PngHeader header{};
  png_get_IHDR(png, info, &header.width, &header.height, &header.bitDepth, &header.colorType,
               &header.interlace, nullptr, nullptr);
  if (!WithinPixelLimit(*state, header)) return false;

  state->bitmap = AllocBitmapData();
  if (!state->bitmap) {
    WriteDiagnostic(stderr, "Memory full\n");
    return false;
  }
  const unsigned pixelDepth = static_cast<unsigned>(header.bitDepth) * png_get_channels(png, info);
  std::int32_t colorMode = kColorModeUnset;
  unsigned channels = 0;
  if (!ColorModeOf(header.colorType, pixelDepth, &colorMode, &channels)) return false;
  const std::uint32_t resolution = ResolutionOf(png, info);

  std::size_t rowbytes = png_get_rowbytes(png, info);
  const std::int32_t colorsUsed = CopyPalette(state, header.colorType);
  if (!ReadPixelRows(state, header, rowbytes)) return false;
  if (!ConvertToBitmapLayout(state, header, colorMode, channels, &rowbytes)) return false;

  png_read_end(png, info);

  SetBitmapData(state->bitmap, state->pixels, header.width, header.height,
                static_cast<std::uint32_t>(rowbytes), resolution, colorMode, colorsUsed,
                &state->palette);
  state->pixels = nullptr;  // owned by the bitmap now
  return true;
}

}  // namespace

std::uint32_t ResolutionFromPixelsPerMeter(std::uint32_t pixelsPerMeter) {
  // 2.54 as a single-precision constant, widened: 2.5399999618530273.
  const double inch = static_cast<double>(2.54f);
  return static_cast<std::uint32_t>(static_cast<double>(pixelsPerMeter) * inch / 100.0 + 0.5);
}

std::uint64_t PicturePixelLimit() {
  const std::string text = EnvironmentValue(kMaxPixelsVariable);
  // A positive decimal number; anything else leaves the default.
  if (text.empty() || text.size() > 19) return kDefaultMaxPixels;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMaxPixels;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > 0 ? value : kDefaultMaxPixels;
}

bool FromPNG(std::FILE* stream, BitmapData** bitmap, std::uint64_t maxPixels,
             bool verifyChecksums, PngReading reading) {
  if (!bitmap) return false;
  *bitmap = nullptr;
  if (!stream) return false;
  // The plug-in's own stored file: read in bands on all threads when it
  // is what the plug-in writes, else through libpng as any file.
  if (!verifyChecksums && ReadStoredPng(stream, maxPixels, bitmap)) return true;
  // A plain RGB photo, its checksums checked, without libpng's row calls.
  if (verifyChecksums && ReadPlainRgbPng(stream, maxPixels, bitmap, reading == PngReading::kAgain))
    return true;

  ReadState state;
  std::memset(&state, 0, sizeof state);
  state.file = stream;
  state.maxPixels = maxPixels;
  state.verifyChecksums = verifyChecksums;
  // On a worker thread the library's messages are kept for the calling
  // thread; elsewhere its own handlers print them.
  const bool captured = OutputCaptured();
  state.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr,
                                       captured ? &CapturedPngError : nullptr,
                                       captured ? &CapturedPngWarning : nullptr, &state.heap,
                                       &PngMalloc, &PngFree);
  if (state.png) state.info = png_create_info_struct(state.png);
  if (!state.info) {
    // The library's structures are heap blocks; without them the heap is
    // exhausted.
    if (state.png) png_destroy_read_struct(&state.png, nullptr, nullptr);
    WriteDiagnostic(stderr, kMemoryErrorLine);
    return false;
  }

  const bool ok = DecodePng(&state);

  GlobalRelease(state.pixels);
  png_destroy_read_struct(&state.png, &state.info, nullptr);
  if (!ok) {
    // After libpng's own words for it.
    if (state.heap.refused) WriteDiagnostic(stderr, kMemoryErrorLine);
    FreeBitmapData(state.bitmap, true);
    return false;
  }
  *bitmap = state.bitmap;
  return true;
}

namespace {

bool ReadPngFile(const std::string& path, BitmapData** bitmap, PngReading reading) {
  if (!bitmap) return false;
  *bitmap = nullptr;
  errno = 0;
  std::FILE* file = OpenFile(path, "rb");
  if (!file) {
    // A stream that could not be allocated is no missing file.
    if (errno == ENOMEM) {
      WriteDiagnostic(stderr, kMemoryErrorLine);
      return false;
    }
    WriteDiagnostic(stderr, "Error: can't open ' ");
    WriteDiagnostic(stderr, path.data(), path.size());
    WriteDiagnostic(stderr, " '\n\n");
    return false;
  }
  const bool ok = FromPNG(file, bitmap, PicturePixelLimit(), true, reading);
  std::fclose(file);
  return ok;
}

}  // namespace

bool FromPNG(const std::string& path, BitmapData** bitmap) {
  return ReadPngFile(path, bitmap, PngReading::kFirst);
}

Raster* LoadPngRaster(const std::string& path, std::int32_t* resolution, std::int32_t* colorMode,
                      PngReading reading) {
  if (resolution) *resolution = 200;
  BitmapData* bitmap = nullptr;
  if (!ReadPngFile(path, &bitmap, reading)) return nullptr;
  if (!bitmap->pixels) {
    FreeBitmapData(bitmap, true);
    return nullptr;
  }
  if (resolution) *resolution = static_cast<std::int32_t>(bitmap->resolution);
  if (colorMode) *colorMode = bitmap->colorMode;
  Raster* raster = nullptr;
  try {
    // Every colour mode of the reader becomes blue, green, red (gray and
    // black-and-white replicated, palette indices looked up).
    raster = RasterFromBitmap(bitmap);
  } catch (...) {
    FreeBitmapData(bitmap, true);
    throw;
  }
  FreeBitmapData(bitmap, true);
  return raster;
}
