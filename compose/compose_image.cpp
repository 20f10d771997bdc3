#include "compose/compose_image.h"

#include <cstring>

#include "image/raster.h"

void PlaceReferenceImage(const Raster* reference, Raster* canvas, std::uint8_t* mask,
                         std::int32_t offx, std::int32_t offy) {
  for (std::int32_t j = 0; j < reference->height; ++j) {
    for (std::int32_t i = 0; i < reference->width; ++i) {
      const std::int32_t cx = i - offx, cy = j - offy;
      std::memcpy(RasterPixel(canvas, cy, cx), RasterPixel(reference, j, i), 4);
      mask[static_cast<std::int64_t>(cy) * canvas->width + cx] = COVER_MOSAIC;
    }
  }
}

// Placeholder until composition lands.
void ComposeImage(const Raster*, std::uint8_t*, Quad*, const AffineTransform&, Raster*,
                  std::int32_t, std::int32_t) {}
