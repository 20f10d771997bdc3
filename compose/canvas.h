// The canvas of a mosaic as the composition sees it: the pixels, the
// coverage mask beside them, and where the canvas lies in mosaic
// coordinates. A view: it owns nothing, the job keeps the canvas and the
// mask.
//
// Every row is reached through its own pointer (CanvasRow, MaskRow), so
// the rows need not lie in one block: a canvas can be held in bands of
// rows, none of them canvas-sized, which is what a 32-bit address space
// has room for. Within a row the pixels and mask bytes are back to back.
#pragma once

#include <cstdint>
#include <vector>

#include "compose/coverage_codes.h"

struct Raster;

struct Canvas {
  // Per row, its width pixels of four bytes (blue, green, red, a fourth
  // byte without colour). Null where only the mask is worked on (seam,
  // split).
  std::uint8_t* const* pixelRows;
  // Per row, its width CoverageCode bytes, indexed like the pixels.
  std::uint8_t* const* maskRows;
  std::int32_t width, height;
  // Canvas pixel (cx, cy) shows mosaic position (cx + offx, cy + offy).
  std::int32_t offx, offy;
};

// Row tables of a canvas whose pixels and mask are one block each, rows
// back to back (tests, benchmarks and tools): a view made by CanvasOver
// points into them and lives no longer than they do.
struct CanvasRowTables {
  std::vector<std::uint8_t*> pixels, mask;
};

// The canvas over a Raster and its mask (width x height of the Raster),
// its row tables in *tables. Throws std::bad_alloc.
Canvas CanvasOver(Raster* image, std::uint8_t* mask, std::int32_t offx, std::int32_t offy,
                  CanvasRowTables* tables);
// The same over blocks of width x height pixels (four bytes each) and mask
// bytes; either may be null, and its rows then are too.
Canvas CanvasOverBlocks(std::uint8_t* pixels, std::uint8_t* mask, std::int32_t width,
                        std::int32_t height, std::int32_t offx, std::int32_t offy,
                        CanvasRowTables* tables);

inline bool InCanvas(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return cx >= 0 && cx < canvas.width && cy >= 0 && cy < canvas.height;
}

// Row cy of the pixels: width pixels of four bytes.
inline std::uint8_t* CanvasRow(const Canvas& canvas, std::int64_t cy) {
  return canvas.pixelRows[cy];
}

// Row cy of the mask: width bytes.
inline std::uint8_t* MaskRow(const Canvas& canvas, std::int64_t cy) {
  return canvas.maskRows[cy];
}

inline std::uint8_t* CanvasPixel(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return CanvasRow(canvas, cy) + cx * 4;
}

inline std::uint8_t& MaskByte(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return MaskRow(canvas, cy)[cx];
}
