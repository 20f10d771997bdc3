// Full-size gray patches around the feature points of one picture, cut in
// stage 1 while the full-size picture is in memory, for the refinement
// (pipeline/refine_placement.h). One patch per distinct point: the
// features of one point with several orientations share it.
#pragma once

#include <cstdint>
#include <memory>

#include "features/feature.h"
#include "geometry/patch_alignment.h"
#include "image/raster.h"

struct FeaturePatches {
  int count = 0;
  // Of every patch of the picture (PatchRadiusFor its working scale).
  int radius = 0;
  std::int32_t width = 0, height = 0;  // of the picture
  // Per patch: the point's full-size position (its features'), the centre
  // pixel, and (2 * radius + 1)^2 gray samples (0 beyond the picture's
  // edge, where the view says they are not on the picture).
  std::unique_ptr<float[]> x, y;
  std::unique_ptr<std::int32_t[]> centreX, centreY;
  std::unique_ptr<std::uint8_t[]> samples;
  // Patch numbers in the order of their positions (x, then y), for lookup.
  std::unique_ptr<std::int32_t[]> byPosition;
};

// A full-size picture's gray samples, (blue + green + red) / 3 rounded to
// the nearest integer, row-major: a quarter of the picture, kept while its
// features are found. Rows on the worker pool. Throws std::bad_alloc.
std::unique_ptr<std::uint8_t[]> GrayBytesOf(const Raster* picture);

// Patches of the given radius around the features (full-size positions) of
// a width x height picture of gray bytes. The centre of a point at (x, y)
// is the pixel nearest to it. On the worker pool. Throws std::bad_alloc.
FeaturePatches CutFeaturePatches(const std::uint8_t* gray, std::int32_t width,
                                 std::int32_t height, const FeatureSet& features, int radius);

// The patch of the point at exactly (x, y), or -1.
int PatchAt(const FeaturePatches& patches, float x, float y);

inline PatchView ViewOfPatch(const FeaturePatches& patches, int k) {
  const std::size_t side = 2 * static_cast<std::size_t>(patches.radius) + 1;
  return ViewOf(patches.samples.get() + static_cast<std::size_t>(k) * side * side,
                patches.centreX[k], patches.centreY[k], patches.radius, patches.width,
                patches.height);
}
