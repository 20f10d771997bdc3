// The host's bitmap record. Its layout is shared with the host engine, which
// reads, keeps and frees the bitmaps the plug-in returns: field order and
// widths are fixed. Record and pixel block come from global memory
// (GlobalAllocZeroed) and are released with GlobalRelease (FreeBitmapData).
#pragma once

#include <cstddef>
#include <cstdint>

enum ColorMode : std::int32_t {
  kColorModeUnset = -1,
  kRgb24 = 3,        // red, green, blue bytes
  kGray8 = 5,        // one byte per pixel
  kBlackWhite1 = 6,  // eight pixels per byte, leftmost in the top bit, 1 = white
  kIndexed8 = 8,     // one palette index per pixel
};

struct PaletteColor {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

struct BitmapPalette {
  std::uint32_t count;  // valid colours, at most 256
  PaletteColor colors[256];
};

struct BitmapData {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;      // bytes from one row to the next
  std::int32_t colorMode;    // ColorMode; -1 = not set
  std::uint8_t* pixels;      // height rows of stride bytes, top first; may be null
  std::uint32_t resolution;  // dots per inch
  BitmapPalette palette;
  std::int32_t colorsUsed;   // palette colours in use; 0 without palette
};

static_assert(sizeof(PaletteColor) == 3, "PaletteColor is three bytes");
static_assert(sizeof(BitmapPalette) == 772, "BitmapPalette is 772 bytes");
static_assert(offsetof(BitmapData, width) == 0 && offsetof(BitmapData, height) == 4 &&
                  offsetof(BitmapData, stride) == 8 && offsetof(BitmapData, colorMode) == 12 &&
                  offsetof(BitmapData, pixels) == 16,
              "BitmapData layout shared with the host");
static_assert(offsetof(BitmapData, resolution) == 16 + sizeof(void*) &&
                  offsetof(BitmapData, palette) == 20 + sizeof(void*) &&
                  offsetof(BitmapData, colorsUsed) == 792 + sizeof(void*),
              "BitmapData layout shared with the host");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(BitmapData, resolution) == 20 && offsetof(BitmapData, palette) == 24 &&
                  offsetof(BitmapData, colorsUsed) == 796 && sizeof(BitmapData) == 800,
              "the 32-bit record is exactly 800 bytes");
#endif

// Allocates the record from global memory and initialises it; nullptr when
// global memory is exhausted.
BitmapData* AllocBitmapData();
// width, height, stride 0; colorMode -1; pixels null; resolution 300;
// empty palette; colorsUsed 0.
void InitBitmapData(BitmapData* bitmap);
// Stores the fields and takes ownership of pixels. The palette is copied,
// with colorsUsed, only for colorMode 8 and a palette whose count is nonzero.
void SetBitmapData(BitmapData* bitmap, std::uint8_t* pixels, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride, std::uint32_t resolution,
                   std::int32_t colorMode, std::int32_t colorsUsed, const BitmapPalette* palette);
// Releases the pixel block, and the record too when releaseRecord is true.
void FreeBitmapData(BitmapData* bitmap, bool releaseRecord);
