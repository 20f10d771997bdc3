// Cuts the finished canvas to a rectangle whose border lines lie on covered
// pixels.
// Private to this folder and its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "compose/canvas.h"
#include "image/png_io.h"

// A rectangle of canvas pixels: columns x0 ... x0 + width - 1 and rows
// y0 ... y0 + height - 1.
struct CropRect {
  std::int32_t x0, y0, width, height;
};

// The rectangle AutoCrop keeps, from the canvas's mask: the whole canvas
// when no rectangle of at least one pixel remains.
CropRect AutoCropRect(const Canvas& canvas);
// The pixels of a rectangle inside the canvas as a picture of their own,
// without a copy: its rows point into the canvas's rows, their table in
// *rows. Throws std::bad_alloc.
RasterRows CropRows(const Canvas& canvas, const CropRect& rect, std::vector<const std::uint8_t*>* rows);
bool RowCovered(const Canvas& canvas, std::int32_t y, std::int32_t from, std::int32_t to);
bool ColumnCovered(const Canvas& canvas, std::int32_t x, std::int32_t from, std::int32_t to);
