#include "compose/blend.h"

// Placeholder until blending lands.
int BlendRadius(int width, int height) {
  int r = width / 20 < height / 20 ? width / 20 : height / 20;
  return r < 10 ? 10 : r > 40 ? 40 : r;
}
void BlendOverlap(std::int32_t, std::int32_t, std::int32_t, std::int32_t, Raster*,
                  const std::uint8_t*, const Quad&, std::int32_t, std::int32_t, const Raster*) {}
