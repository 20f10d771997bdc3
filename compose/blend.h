// Two-band blending of the new picture into the canvas across the seam.
#pragma once

#include <cstdint>

#include "compose/compose_step.h"

// min(width / 20, height / 20) clamped to 10 ... 40.
int BlendRadius(int width, int height);

// One colour byte of a blended overlap pixel: fine weight d and coarse weight
// e (2 = all new picture ... 254 = all mosaic), mosaic byte o with its low
// band ol, new byte n with its low band nl. The detail bands mix by d, the
// low bands by e; 32-bit arithmetic, division truncating toward zero, the
// result clamped to 0 ... 255.
std::uint8_t BlendValue(std::int32_t d, std::int32_t e, std::int32_t o, std::int32_t ol,
                        std::int32_t n, std::int32_t nl);

// Writes the step's warped picture (spanning the box xmin..xmax x ymin..ymax)
// into its canvas: blended inside the overlap rectangle where the mask is
// SIDE_NEW or SIDE_OLD, copied where it is COVER_NEW_ONLY, untouched
// elsewhere. Reads the mask without changing it; writes bytes 0-2 of canvas
// pixels only. Throws std::bad_alloc when memory runs out.
void BlendOverlap(const ComposeStep& step);
