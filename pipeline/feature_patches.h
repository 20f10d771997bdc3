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
  // Per patch: the point's full-size position (its features'), the centre
  // pixel, and kPatchSamples samples (blue + green + red; kOutsidePicture
  // beyond the picture's edge).
  std::unique_ptr<float[]> x, y;
  std::unique_ptr<std::int32_t[]> centreX, centreY;
  std::unique_ptr<std::uint16_t[]> samples;
  // Patch numbers in the order of their positions (x, then y), for lookup.
  std::unique_ptr<std::int32_t[]> byPosition;
};

// Patches of the features (full-size positions) of `picture`. The centre of
// a point at (x, y) is the pixel nearest to it. Rows on the worker pool.
// Throws std::bad_alloc.
FeaturePatches CutFeaturePatches(const Raster* picture, const FeatureSet& features);

// The patch of the point at exactly (x, y), or -1.
int PatchAt(const FeaturePatches& patches, float x, float y);

inline PatchView ViewOfPatch(const FeaturePatches& patches, int k) {
  return PatchView{patches.samples.get() + static_cast<std::size_t>(k) * kPatchSamples,
                   patches.centreX[k], patches.centreY[k]};
}
