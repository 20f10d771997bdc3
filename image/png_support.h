// Small pieces of the PNG reader and writer that are worth checking on their
// own: the resolution conversions of the pHYs chunk and the row blocks the
// writer hands to the library; and the heap functions both give libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>

// libpng's own blocks (its structures, its chunk buffers, zlib's streams)
// come from the heap through these, which note a refusal in the record the
// structure's mem_ptr points to: libpng then fails in its own words ("Out of
// memory", "insufficient memory", or a zlib error that follows from it), and
// the reader or writer adds the line of an exhausted heap.
struct PngHeapNote {
  bool refused;
};
inline png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  png_voidp block = std::malloc(size);
  if (!block) {
    if (PngHeapNote* note = static_cast<PngHeapNote*>(png_get_mem_ptr(png))) note->refused = true;
  }
  return block;
}
inline void PngFree(png_structp, png_voidp block) { std::free(block); }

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
