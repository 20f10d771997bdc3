// The working image: width x height pixels of four bytes (blue, green, red,
// a fourth byte without colour), rows top first without gaps. Read as one
// little-endian word a pixel is 0xQQRRGGBB.
//
// Records and pixel blocks live on the ordinary heap. Creation throws
// std::bad_alloc (the out-of-memory condition) when memory is exhausted or
// the byte count does not fit in 32 bits.
#pragma once

#include <cstdint>
#include <memory>

struct BitmapData;

struct Raster {
  std::int32_t width;
  std::int32_t height;
  std::uint8_t* pixels;  // width * height * 4 bytes
};

// New Raster with uninitialised pixels. Throws std::bad_alloc.
Raster* CreateRaster(std::int32_t width, std::int32_t height);
// Releases a Raster from CreateRaster (also one with an empty side) and
// clears the reference; does nothing for an empty reference.
void DestroyRaster(Raster*& raster);

// Owner of a Raster for code that may leave by an exception.
struct RasterDeleter {
  void operator()(Raster* raster) const { DestroyRaster(raster); }
};
using UniqueRaster = std::unique_ptr<Raster, RasterDeleter>;

inline std::uint8_t* RasterPixel(const Raster* raster, std::int32_t row, std::int32_t column) {
  return raster->pixels +
         (static_cast<std::int64_t>(row) * raster->width + column) * 4;
}
void PutRasterPixel(Raster* raster, std::int32_t row, std::int32_t column, std::uint32_t value);

// Nearest-neighbour resampling with 10-bit fixed-point positions into a
// destination already created with its target size. Throws std::bad_alloc
// when its table of source columns cannot be allocated.
void ResampleRaster(const Raster* source, Raster* destination);
// New Raster from a bitmap: Rgb24 bytes are reordered to blue, green, red;
// Gray8 and BlackWhite1 (1 = white = 255) are replicated into all three;
// Indexed8 looks its indices up in the palette. The fourth byte is 0.
// nullptr without pixels or for another colour mode. Throws std::bad_alloc.
Raster* RasterFromBitmap(const BitmapData* bitmap);
// A row of width Raster pixels as Rgb24 bytes (red, green, blue), 3 * width
// of them at rgb.
void RasterRowToRgb(const std::uint8_t* row, std::int32_t width, std::uint8_t* rgb);
// New Rgb24 bitmap (stride 3 * width) from a Raster; nullptr when no record
// could be allocated. Throws std::bad_alloc when the pixel block cannot be.
BitmapData* BitmapFromRaster(const Raster* raster, std::uint32_t resolution);
