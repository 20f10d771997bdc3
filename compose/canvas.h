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
#include <memory>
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

// A canvas that holds its own pixels and mask, each in bands of rows: a
// block of its own for every band's pixels and one for its mask bytes, so
// that no block is canvas-sized (a 32-bit address space has room for many
// blocks of tens of megabytes where it has none for one of hundreds). The
// view reaches them through its row tables. Not copied: the view points
// into it.
struct CanvasBands {
  std::int32_t bandRows = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> pixelBands, maskBands;
  CanvasRowTables rows;
  Canvas view{};
  CanvasBands() = default;
  CanvasBands(const CanvasBands&) = delete;
  CanvasBands& operator=(const CanvasBands&) = delete;
};

// The pixels of a band at most (with at least one row a band): 16 MiB, a
// few hundred rows of a wide mosaic, a hundredth of a 32-bit address space.
constexpr std::uint64_t kCanvasBandBytes = std::uint64_t{16} << 20;

// Rows of a band of a canvas width pixels wide: as many as fit in
// kCanvasBandBytes of pixels, at least one.
std::int32_t CanvasBandRows(std::int32_t width);

// Makes *canvas a white canvas (every pixel byte 0xFF) of width x height
// with an empty mask (every byte COVER_NONE), in bands of bandRows rows
// (the last one shorter), filled on the current pool. The canvas's pixel
// bytes must fit in 32 bits as a Raster's do. Throws std::bad_alloc;
// whatever was taken goes with *canvas.
void MakeCanvasBands(std::int32_t width, std::int32_t height, std::int32_t offx, std::int32_t offy,
                     std::int32_t bandRows, CanvasBands* canvas);

// Releases the mask's bands; the view has no mask rows any more.
void ReleaseCanvasMask(CanvasBands* canvas);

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
