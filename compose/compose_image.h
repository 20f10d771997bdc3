// One composition step per picture: warp into the canvas, seam, sides and
// two-band blend.
#pragma once

#include <cstdint>

#include "geometry/affine_transform.h"

struct Raster;

// Coverage codes of the CoverageMask. Between steps only 0 and 255 occur.
enum CoverageCode : std::uint8_t {
  COVER_NONE = 0,
  COVER_NEW_ONLY = 1,
  SIDE_NEW = 2,
  OVERLAP_OPEN = 100,
  SEAM_PATH = 128,
  REGION_FILLED = 200,
  SIDE_OLD = 254,
  COVER_MOSAIC = 255,
};

// Copies the reference picture to canvas (x - offx, y - offy), all four
// bytes, and marks the mask 255 there.
void PlaceReferenceImage(const Raster* reference, Raster* canvas, std::uint8_t* mask,
                         std::int32_t offx, std::int32_t offy);

// Composes one full-size picture into the canvas, reading and widening the
// composed outline. Throws std::bad_alloc when memory runs out.
void ComposeImage(const Raster* image, std::uint8_t* mask, Quad* composedOutline,
                  const AffineTransform& mosaicToImage, Raster* canvas, std::int32_t offx,
                  std::int32_t offy);

// Observer of the composition steps, for inspection tools: called with the
// coverage mask (CW x CH) after the warp pass ("warp"), after the seam was
// traced ("seam", only when the step has a seam) and after the overlap was
// split ("split"). Pass nullptr to remove it. Process-wide; unset by default.
using ComposeObserver = void (*)(void* context, const char* stage, const std::uint8_t* mask,
                                 int CW, int CH);
void SetComposeObserver(ComposeObserver observer, void* context);
