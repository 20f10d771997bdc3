// Placement order and incremental registration onto the growing mosaic.
// Private to this folder and its tests.
#pragma once

#include <cstdint>

#include "features/feature.h"
#include "geometry/affine_transform.h"

// The unplaced image with the strongest ties to the placed ones, or -1;
// *anchor becomes the placed image it is most tied to.
int ChooseNextImage(std::int32_t* placementState, const std::int32_t* inlierMatrix, int n,
                    int* anchor);

// What registering one image gives; the caller's tables are not touched.
struct Registration {
  // The estimator's result: > 0 (the best trial's inlier count) when the
  // image is registered, -1 when not.
  int result = -1;
  // The estimate, image to mosaic and back; read only when registered.
  AffineTransform imageToMosaic{};
  AffineTransform mosaicToImage{};
  // When registered: the mosaic features followed by the image's features
  // moved into mosaic coordinates. Empty otherwise.
  FeatureSet mosaic;
  // The mosaic outline grown by the registered image's outline; the
  // outline given when the image is not registered.
  Quad outline{};
};

// Registers one image (its features at full-size positions, its full-size
// width and height) against the mosaic features inside the overlap of the
// predicted outline and the mosaic outline. Throws std::bad_alloc.
Registration RegisterImage(const FeatureSet& mosaic, const FeatureSet& image,
                           const Quad& predictedOutline, const Quad& mosaicOutline,
                           std::int32_t width, std::int32_t height);
