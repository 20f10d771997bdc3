// Composition step records put together by hand, for tests that run the
// seam, the split or the blend on a scene of their own instead of after a
// warp pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "compose/canvas.h"
#include "compose/compose_step.h"
#include "geometry/affine_transform.h"
#include "image/raster.h"

// A canvas of only a mask (the seam and the split do not read pixels) and
// its row tables: the view lives as long as this record.
struct MaskCanvas {
  CanvasRowTables rows;
  Canvas view;
  MaskCanvas(std::vector<std::uint8_t>& mask, int width, int height, int offx = 0, int offy = 0)
      : view(CanvasOverBlocks(nullptr, mask.data(), width, height, offx, offy, &rows)) {}
  MaskCanvas(const MaskCanvas&) = delete;
  MaskCanvas& operator=(const MaskCanvas&) = delete;
};

// A canvas whose rows lie apart: every row of pixels and of the mask a
// block of its own, taken in the reverse order of the rows, so that a
// kernel that steps from one row to the next other than through the row
// tables reads the wrong bytes (and, under the address sanitizer, stops).
// Starts as a copy of a canvas held in one block each.
struct RowsApart {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  CanvasRowTables rows;
  Canvas view;
  RowsApart(const Raster* pixels, const std::vector<std::uint8_t>& mask, int offx, int offy) {
    const int width = pixels->width, height = pixels->height;
    rows.pixels.resize(static_cast<std::size_t>(height));
    rows.mask.resize(static_cast<std::size_t>(height));
    for (int y = height - 1; y >= 0; --y) {
      blocks.emplace_back(new std::uint8_t[static_cast<std::size_t>(width) * 4]);
      rows.pixels[y] = blocks.back().get();
      std::memcpy(rows.pixels[y], RasterPixel(pixels, y, 0), static_cast<std::size_t>(width) * 4);
      blocks.emplace_back(new std::uint8_t[static_cast<std::size_t>(width)]);
      rows.mask[y] = blocks.back().get();
      std::memcpy(rows.mask[y], &mask[static_cast<std::size_t>(y) * width], static_cast<std::size_t>(width));
    }
    view = Canvas{rows.pixels.data(), rows.mask.data(), width, height, offx, offy};
  }
  RowsApart(const RowsApart&) = delete;
  RowsApart& operator=(const RowsApart&) = delete;
  // The pixel bytes, rows back to back.
  std::vector<std::uint8_t> PixelBytes() const {
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t* row : rows.pixels) bytes.insert(bytes.end(), row, row + view.width * 4);
    return bytes;
  }
};

// The mask bytes of a canvas, rows back to back.
inline std::vector<std::uint8_t> MaskBytes(const Canvas& canvas) {
  std::vector<std::uint8_t> bytes;
  for (std::int32_t cy = 0; cy < canvas.height; ++cy)
    bytes.insert(bytes.end(), MaskRow(canvas, cy), MaskRow(canvas, cy) + canvas.width);
  return bytes;
}

// The overlap rectangle: sw x sh at mosaic (ox0, oy0).
inline void SetOverlapRect(ComposeStep* step, int ox0, int oy0, int sw, int sh) {
  step->ox0 = ox0;
  step->oy0 = oy0;
  step->ox1 = ox0 + sw - 1;
  step->oy1 = oy0 + sh - 1;
  step->sw = sw;
  step->sh = sh;
}

// A step over the canvas with that overlap rectangle; every other record is
// empty.
inline ComposeStep StepWithOverlap(const Canvas& canvas, int ox0, int oy0, int sw, int sh) {
  ComposeStep step{};
  step.canvas = canvas;
  SetOverlapRect(&step, ox0, oy0, sw, sh);
  return step;
}

// The overlap's costs (sw x sh of them).
inline void SetCosts(ComposeStep* step, const std::vector<std::int32_t>& costs) {
  step->seamCostMap.reset(new std::int32_t[costs.size()]);
  for (std::size_t i = 0; i < costs.size(); ++i) step->seamCostMap[i] = costs[i];
}
