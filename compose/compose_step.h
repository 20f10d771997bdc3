// The pieces of one composition step, for the step itself and for tests:
// the per-step records, the bilinear sampler, the overlap cost and the warp
// pass.
#pragma once

#include <cstdint>
#include <memory>

#include "compose/seam.h"
#include "geometry/affine_transform.h"
#include "image/raster.h"


// Records of one step, released with it.
struct ComposeStep {
  Quad newOutline;                    // the new picture's rectangle in mosaic coordinates
  std::int32_t xmin, xmax, ymin, ymax;  // its bounding box
  IntPoint composedCentre, newCentre;
  std::int32_t ox0, oy0, ox1, oy1;    // OverlapRect, mosaic coordinates
  std::int32_t sw, sh;                // its size; either may be < 1 when the boxes miss
  std::unique_ptr<std::int32_t[]> seamCostMap;  // sw x sh, null when the rectangle is empty
  UniqueRaster warpedImage;         // spans the bounding box
  std::unique_ptr<EndpointCandidates> candidates;
};

// Blue, green and red of the picture at (x, y) by bilinear interpolation in
// double precision, truncated and clamped to 0...255. Expects
// 0 <= trunc(x) < width and 0 <= trunc(y) < height (positions just left of or
// above the first pixel extrapolate); the fourth byte of out is not written.
void SampleBilinear(const Raster* image, float x, float y, std::uint8_t* out);

// Seam cost of an overlap pixel from the new and the old colour (bytes 0-2):
// 0...30 for close colours, 131...800 for visible differences.
std::int32_t OverlapCost(const std::uint8_t* newPixel, const std::uint8_t* oldPixel);

// Steps 1-3 of a composition: the new outline and its box, the two centres,
// the overlap rectangle, and the fresh records (costs 1000, warped picture
// white, no candidates). Throws std::bad_alloc.
void BeginComposeStep(const Raster* image, const Quad& composedOutline,
                      const AffineTransform& mosaicToImage, ComposeStep* step);

// The warp pass over the new outline's box: samples the picture into the
// warped copy, sets the mask codes (1 new only; 100, 2 or 254 in the
// overlap), the overlap costs and the endpoint candidates. Positions outside
// the canvas are skipped; a position that holds the mosaic but lies outside
// the overlap rectangle keeps the mosaic (255).
void WarpPass(const Raster* image, const AffineTransform& mosaicToImage, std::uint8_t* mask,
              const Raster* canvas, std::int32_t offx, std::int32_t offy, ComposeStep* step);
