/*
 * Builds canvas views that reach each row through a pointer table, either over blocks the caller
 * owns or over bands the canvas allocates itself. The single-block makers share one path that
 * turns a block into evenly spaced row pointers. The banded maker allocates band by band, points
 * the tables into the bands, sets the view and only then fills the rows through it. A view borrows
 * the tables' storage, so resizing or destroying them leaves it dangling.
 */
#include "compose/canvas.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "image/raster.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

namespace {

// Row y of a block of rows of rowBytes bytes each, or null without one.
void FillRowTable(std::uint8_t* block, std::int64_t rowBytes, std::int32_t height,
                  std::vector<std::uint8_t*>* rows) {
  // A height of zero or less gives an empty table; without a block the entries stay null.
  rows->assign(static_cast<std::size_t>(height > 0 ? height : 0), nullptr);
  if (block == nullptr) return;
  for (std::int32_t y = 0; y < height; ++y) (*rows)[static_cast<std::size_t>(y)] = block + y * rowBytes;
}

}  // namespace

Canvas CanvasOverBlocks(std::uint8_t* pixels, std::uint8_t* mask, std::int32_t width,
                        std::int32_t height, std::int32_t offx, std::int32_t offy,
                        CanvasRowTables* tables) {
  FillRowTable(pixels, static_cast<std::int64_t>(width) * 4, height, &tables->pixels);
  FillRowTable(mask, width, height, &tables->mask);
  // Without a block the view's table pointer itself is null, so callers can test pixelRows or
  // maskRows before indexing a row.
  return Canvas{pixels ? tables->pixels.data() : nullptr, mask ? tables->mask.data() : nullptr,
                width, height, offx, offy};
}

Canvas CanvasOver(Raster* image, std::uint8_t* mask, std::int32_t offx, std::int32_t offy,
                  CanvasRowTables* tables) {
  return CanvasOverBlocks(image->pixels, mask, image->width, image->height, offx, offy, tables);
}

// A width of 10000 takes 40000 bytes a row, so 16777216 / 40000 gives 419 rows; a row larger than
// the whole limit divides to 0 and is raised to 1.
std::int32_t CanvasBandRows(std::int32_t width) {
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width > 0 ? width : 1) * 4;
  const std::uint64_t rows = std::min<std::uint64_t>(kCanvasBandBytes / rowBytes, INT32_MAX);
  return static_cast<std::int32_t>(std::max<std::uint64_t>(1, rows));
}

void MakeCanvasBands(std::int32_t width, std::int32_t height, std::int32_t offx, std::int32_t offy,
                     std::int32_t bandRows, CanvasBands* canvas) {
  bool ok = false;
  CheckedCount(width, height, 4, &ok);
  if (!ok || bandRows < 1) throw std::bad_alloc();
  canvas->bandRows = bandRows;
  canvas->rows.pixels.assign(static_cast<std::size_t>(height), nullptr);
  canvas->rows.mask.assign(static_cast<std::size_t>(height), nullptr);
  // Rounds up without forming height + bandRows, which could overflow: 1000 rows in bands of 419
  // give 999 / 419 + 1 = 3 bands, the last of 162 rows.
  const std::int32_t bands = height == 0 ? 0 : (height - 1) / bandRows + 1;
  const std::size_t width4 = static_cast<std::size_t>(width) * 4;
  // Room for every band first: a block is owned from the moment it exists.
  canvas->pixelBands.reserve(static_cast<std::size_t>(bands));
  canvas->maskBands.reserve(static_cast<std::size_t>(bands));
  for (std::int32_t b = 0; b < bands; ++b) {
    const std::int32_t first = b * bandRows;
    const std::int32_t rows = std::min(bandRows, height - first);
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width);
    canvas->pixelBands.emplace_back(NewArray<std::uint8_t>(pixels * 4));
    canvas->maskBands.emplace_back(NewArray<std::uint8_t>(pixels));
    std::uint8_t* pixelBand = canvas->pixelBands.back().get();
    std::uint8_t* maskBand = canvas->maskBands.back().get();
    for (std::int32_t k = 0; k < rows; ++k) {
      const std::size_t y = static_cast<std::size_t>(first + k);
      canvas->rows.pixels[y] = pixelBand + static_cast<std::size_t>(k) * width4;
      canvas->rows.mask[y] = maskBand + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
    }
  }
  // Taken after the tables have their final size, since the view keeps their data pointers.
  canvas->view =
      Canvas{canvas->rows.pixels.data(), canvas->rows.mask.data(), width, height, offx, offy};
  // Filled by rows on the pool, which also maps the pages in parallel.
  const Canvas& view = canvas->view;
  const std::int64_t minRows = BlockRows(static_cast<std::int64_t>(width4));
  ParallelFor(height, minRows, [&view, width, width4](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = first; y < end; ++y) {
      std::memset(CanvasRow(view, y), 0xFF, width4);
      std::memset(MaskRow(view, y), COVER_NONE, static_cast<std::size_t>(width));
    }
  });
}

void ReleaseCanvasMask(CanvasBands* canvas) {
  // Cleared first so the view never points at a freed table; the pixel rows stay usable.
  canvas->view.maskRows = nullptr;
  canvas->rows.mask.clear();
  canvas->rows.mask.shrink_to_fit();
  // Destroying the owning pointers frees the mask blocks; shrinking afterwards only gives back the
  // vector's own storage.
  canvas->maskBands.clear();
  canvas->maskBands.shrink_to_fit();
}
