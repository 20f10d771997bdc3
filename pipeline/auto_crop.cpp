#include "pipeline/auto_crop.h"

#include <cstring>

#include "image/raster.h"

// Placeholder until auto-crop lands: a copy of the whole canvas.
Raster* AutoCrop(const Raster* canvas, const std::uint8_t*) {
  Raster* out = CreateRaster(canvas->width, canvas->height);
  std::memcpy(out->pixels, canvas->pixels, static_cast<size_t>(canvas->width) * canvas->height * 4);
  return out;
}
bool RowCovered(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return true; }
bool ColumnCovered(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return true; }
