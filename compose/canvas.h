// The canvas of a mosaic as the composition sees it: the pixels, the
// coverage mask beside them, and where the canvas lies in mosaic
// coordinates. A view: it owns nothing, the job keeps the canvas Raster and
// the mask.
#pragma once

#include <cstdint>

#include "compose/coverage_codes.h"

struct Raster;

struct Canvas {
  // width x height pixels of four bytes (blue, green, red, a fourth byte
  // without colour), rows back to back as in Raster::pixels. May be null
  // where only the mask is worked on (seam, split).
  std::uint8_t* pixels;
  // width x height CoverageCode bytes, indexed like the pixels.
  std::uint8_t* mask;
  std::int32_t width, height;
  // Canvas pixel (cx, cy) shows mosaic position (cx + offx, cy + offy).
  std::int32_t offx, offy;
};

// The canvas over a Raster and its mask (width x height of the Raster).
Canvas CanvasOver(Raster* image, std::uint8_t* mask, std::int32_t offx, std::int32_t offy);

inline bool InCanvas(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return cx >= 0 && cx < canvas.width && cy >= 0 && cy < canvas.height;
}

// Index of canvas pixel (cx, cy) in the mask; the pixel's bytes start at
// four times it.
inline std::int64_t CanvasIndex(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return cy * canvas.width + cx;
}

inline std::uint8_t* CanvasPixel(const Canvas& canvas, std::int64_t cx, std::int64_t cy) {
  return canvas.pixels + CanvasIndex(canvas, cx, cy) * 4;
}
