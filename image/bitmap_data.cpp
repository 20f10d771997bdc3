// The host's bitmap record: allocation from global memory, initialisation,
// filling and release.
#include "image/bitmap_data.h"

#include <cstring>

#include "platform/platform.h"

BitmapData* AllocBitmapData() {
  BitmapData* bitmap = static_cast<BitmapData*>(GlobalAllocZeroed(sizeof(BitmapData)));
  if (!bitmap) return nullptr;
  InitBitmapData(bitmap);
  return bitmap;
}

void InitBitmapData(BitmapData* bitmap) {
  if (!bitmap) return;
  bitmap->width = 0;
  bitmap->height = 0;
  bitmap->stride = 0;
  bitmap->colorMode = kColorModeUnset;
  bitmap->pixels = nullptr;
  bitmap->resolution = 300;
  std::memset(&bitmap->palette, 0, sizeof bitmap->palette);
  bitmap->colorsUsed = 0;
}

void SetBitmapData(BitmapData* bitmap, std::uint8_t* pixels, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride, std::uint32_t resolution,
                   std::int32_t colorMode, std::int32_t colorsUsed, const BitmapPalette* palette) {
  if (!bitmap) return;
  bitmap->pixels = pixels;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->stride = stride;
  bitmap->resolution = resolution;
  bitmap->colorMode = colorMode;
  bitmap->colorsUsed = 0;
  // Only an indexed bitmap with a non-empty palette takes one.
  if (colorMode == kIndexed8 && palette && palette->count != 0) {
    std::memcpy(&bitmap->palette, palette, sizeof bitmap->palette);
    bitmap->colorsUsed = colorsUsed;
  }
}

void FreeBitmapData(BitmapData* bitmap, bool releaseRecord) {
  if (!bitmap) return;
  if (bitmap->pixels) {
    GlobalRelease(bitmap->pixels);
    // A record that stays alive must not point at the released block.
    bitmap->pixels = nullptr;
  }
  if (releaseRecord) GlobalRelease(bitmap);
}
