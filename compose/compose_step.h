// The pieces of one composition step, for the step itself and for tests:
// the per-step record that the seam, split and blend work on, the bilinear
// sampler, the overlap cost and the warp pass.
#pragma once

#include <cstdint>
#include <memory>

#include "compose/canvas.h"
#include "geometry/affine_transform.h"
#include "image/raster.h"

// Endpoint candidates collected by the warp pass: at most
// kEndpointCandidateLimit of them, canvas coordinates.
constexpr int kEndpointCandidateLimit = 5000;

struct EndpointCandidates {
  IntPoint point[kEndpointCandidateLimit];
  int count;
};

// One composition step. Everything but the canvas is created with the step
// and released with it; the canvas is the job's, written through this view.
struct ComposeStep {
  Canvas canvas;
  Quad composedOutline;                 // bounds the mosaic before this step
  Quad newOutline;                      // the new picture's rectangle in mosaic coordinates
  std::int32_t xmin, xmax, ymin, ymax;  // its bounding box
  IntPoint composedCentre, newCentre;
  std::int32_t ox0, oy0, ox1, oy1;  // OverlapRect, mosaic coordinates, bounds included
  std::int32_t sw, sh;              // its size; either may be < 1 when the boxes miss
  // sw x sh, null when the rectangle is empty; released once the overlap
  // is split, before the blend.
  std::unique_ptr<std::int32_t[]> seamCostMap;
  UniqueRaster warpedImage;                     // spans the bounding box
  std::unique_ptr<EndpointCandidates> candidates;
  // The blend adds a third band, the overlap's lowest frequencies (tone
  // left over after exposure compensation, vignetting), mixed across a
  // transition as wide as a quarter of the overlap (see blend.h).
  bool wideToneBand = false;
};

// Sets the new outline and its bounding box.
void SetNewOutline(ComposeStep* step, const Quad& outline);

// The overlap rectangle's top-left corner in canvas coordinates.
inline IntPoint OverlapCanvasOrigin(const ComposeStep& step) {
  return IntPoint{step.ox0 - step.canvas.offx, step.oy0 - step.canvas.offy};
}

// Blue, green and red of the picture at (x, y) by bilinear interpolation in
// double precision, truncated and clamped to 0...255. Expects
// 0 <= trunc(x) < width and 0 <= trunc(y) < height (positions just left of or
// above the first pixel extrapolate); the fourth byte of out is not written.
// A picture without pixels gives black.
void SampleBilinear(const Raster* image, float x, float y, std::uint8_t* out);

// Seam cost of an overlap pixel from the new and the old colour (bytes 0-2):
// 0...30 for close colours, 131...800 for visible differences.
std::int32_t OverlapCost(const std::uint8_t* newPixel, const std::uint8_t* oldPixel);

// Steps 1-3 of a composition: the new outline and its box, the two centres,
// the overlap rectangle, and the fresh records (costs 1000, warped picture
// white, no candidates). Throws std::bad_alloc.
void BeginComposeStep(const Raster* image, const AffineTransform& mosaicToImage,
                      const Canvas& canvas, const Quad& composedOutline, ComposeStep* step);

// The warp pass over the new outline's box: samples the picture into the
// warped copy, sets the mask codes (1 new only; 100, 2 or 254 in the
// overlap), the overlap costs and the endpoint candidates. Positions outside
// the canvas are skipped.
void WarpPass(const Raster* image, const AffineTransform& mosaicToImage, ComposeStep* step);
