#include "compose/canvas.h"

#include "image/raster.h"

namespace {

// Row y of a block of rows of rowBytes bytes each, or null without one.
void FillRowTable(std::uint8_t* block, std::int64_t rowBytes, std::int32_t height,
                  std::vector<std::uint8_t*>* rows) {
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
  return Canvas{pixels ? tables->pixels.data() : nullptr, mask ? tables->mask.data() : nullptr,
                width, height, offx, offy};
}

Canvas CanvasOver(Raster* image, std::uint8_t* mask, std::int32_t offx, std::int32_t offy,
                  CanvasRowTables* tables) {
  return CanvasOverBlocks(image->pixels, mask, image->width, image->height, offx, offy, tables);
}
