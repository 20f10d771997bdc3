// Cuts the finished canvas to a rectangle whose border lines lie on covered
// pixels.
#pragma once

#include <cstdint>

struct Raster;

// New Raster holding the cropped copy (the whole canvas when no rectangle of
// at least one pixel remains). Throws std::bad_alloc.
Raster* AutoCrop(const Raster* canvas, const std::uint8_t* mask);
bool RowCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t y, std::int32_t from,
                std::int32_t to);
bool ColumnCovered(const std::uint8_t* mask, std::int32_t width, std::int32_t x,
                   std::int32_t from, std::int32_t to);
