// Cuts the finished canvas to a rectangle whose border lines lie on covered
// pixels.
// Private to this folder and its tests.
#pragma once

#include <cstdint>

struct Raster;

// A rectangle of canvas pixels: columns x0 ... x0 + width - 1 and rows
// y0 ... y0 + height - 1.
struct CropRect {
  std::int32_t x0, y0, width, height;
};

// The rectangle AutoCrop keeps: the whole canvas when no rectangle of at
// least one pixel remains.
CropRect AutoCropRect(const Raster* canvas, const std::uint8_t* mask);
// New Raster holding the cropped copy of AutoCropRect. Throws
// std::bad_alloc.
Raster* AutoCrop(const Raster* canvas, const std::uint8_t* mask);
// New Raster holding columns x0 ... x0 + width - 1 and rows y0 ... y0 +
// height - 1 of the canvas, all four bytes; the rectangle lies inside it.
// Throws std::bad_alloc.
Raster* CopyRasterRect(const Raster* canvas, std::int32_t x0, std::int32_t y0, std::int32_t width,
                       std::int32_t height);
// The canvas becomes that rectangle in place, without a second block: its
// rows move to the start of its pixel block (which keeps its size) and its
// width and height become the rectangle's, which lies inside it.
void CropRasterInPlace(Raster* canvas, std::int32_t x0, std::int32_t y0, std::int32_t width,
                       std::int32_t height);
bool RowCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t y, std::int32_t from,
                std::int32_t to);
bool ColumnCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t x,
                   std::int32_t from, std::int32_t to);
