// Placement order and incremental registration onto the growing mosaic.
#pragma once

#include <cstdint>

#include "features/feature.h"
#include "geometry/affine_transform.h"

// The unplaced image with the strongest ties to the placed ones, or -1;
// *anchor becomes the placed image it is most tied to.
int ChooseNextImage(std::int32_t* placementState, const std::int32_t* inlierMatrix, int n,
                    int* anchor);

// Registers one image against the mosaic features inside the predicted
// window. Returns the estimator's result (> 0 registered, -1 not).
int RegisterImage(Feature** mosaicFeatures, int* mosaicCount, Feature* newFeatures, int newCount,
                  AffineTransform* imageToMosaic, AffineTransform* mosaicToImage,
                  const Quad& predictedOutline, Quad* mosaicOutline, std::int32_t width,
                  std::int32_t height);
