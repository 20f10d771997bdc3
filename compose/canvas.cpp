/*
 * Wraps a raster in a canvas that shares its pixels.
 */
#include "compose/canvas.h"

#include "image/raster.h"

Canvas CanvasOver(Raster* image, std::uint8_t* mask, std::int32_t offx, std::int32_t offy) {
  // image must not be null; mask may be.
  return Canvas{image->pixels, mask, image->width, image->height, offx, offy};
}
