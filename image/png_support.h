// Small pieces of the PNG reader and writer that are worth checking on their
// own: the resolution conversions of the pHYs chunk and the row blocks the
// writer hands to the library.
#pragma once

#include <cstdint>

// Dots per inch from horizontal pixels per metre: the nearest integer of
// ppm * 2.54 / 100, with 2.54 held in single precision and the rest in
// double precision.
std::uint32_t ResolutionFromPixelsPerMeter(std::uint32_t pixelsPerMeter);
// Pixels per metre stored for a resolution: resolution * 100 / 2.54
// (2.54 in single precision, double arithmetic), truncated toward zero;
// values beyond 32 bits are clamped.
std::uint32_t PixelsPerMeterFromResolution(std::uint32_t resolution);
// Rows in the block that starts at row `row` of an image `height` rows high:
// blocks of 50 rows when the image is higher than 50 rows, else single rows;
// the last block takes what is left.
std::uint32_t PngRowBlock(std::uint32_t height, std::uint32_t row);
