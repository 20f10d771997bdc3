// Two-band blending of the new picture into the canvas across the seam.
// Private to this folder and its tests.
#pragma once

#include <cstdint>
#include <vector>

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

// The same with a third band: the low bands ol and nl split into their
// lowest frequencies ovl and nvl, mixed by the wide weight w, and the rest,
// mixed by e. Only their difference delta = ovl - nvl counts: the value is
// (the two-band sum + (w - e) * delta) / 252, truncating, clamped.
std::uint8_t BlendValueWide(std::int32_t d, std::int32_t e, std::int32_t w, std::int32_t o,
                            std::int32_t ol, std::int32_t n, std::int32_t nl, std::int32_t delta);

// Radius, in cells of the third band's grid (16 overlap pixels a cell), of
// its box passes: a quarter of the grid's shorter side, at least 1.
int WideToneRadius(int gridWidth, int gridHeight);

// The wide weight of the third band over a plane of coverage codes
// (width x height, row-major) that has a frame of one cell around the
// overlap: 2 + 252 * a / (a + b) for every cell, a its distance to the
// nearest COVER_NEW_ONLY cell and b to the nearest COVER_MOSAIC cell
// (chamfer distances, 3 across and 4 along a diagonal, less the 3 of the
// step next to such a cell, never below 0), so the weight runs
// from the new picture's side (2) where the overlap meets what only the new
// picture covers to the mosaic's (254) where it meets what only the mosaic
// covers. With cells of one kind only, the weight is that kind's side
// throughout; with neither, the mosaic's. Integer arithmetic.
std::vector<std::uint8_t> WideToneWeights(const std::vector<std::uint8_t>& codes, std::int32_t width,
                                          std::int32_t height);

// Writes the step's warped picture (spanning the box xmin..xmax x ymin..ymax)
// into its canvas: blended inside the overlap rectangle where the mask is
// SIDE_NEW or SIDE_OLD, copied where it is COVER_NEW_ONLY, untouched
// elsewhere. Reads the mask without changing it; writes bytes 0-2 of canvas
// pixels only. With step.wideToneBand the blend has three bands. Throws
// std::bad_alloc when memory runs out.
void BlendOverlap(const ComposeStep& step);
