// The refinement a caller asks for with the option refine: between
// registration and the canvas, every registered pair's inlier points are
// placed to a fraction of a full-size pixel on the patches cut in stage 1,
// and then all pictures' maps into the mosaic are solved together over the
// points of every registered pair (the reference fixed, robust weights).
// A picture the adjustment cannot improve keeps the map registration gave
// it, so the result is never worse than without the refinement.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/affine_transform.h"
#include "geometry/match_features.h"
#include "pipeline/feature_patches.h"

// One inlier of a pair: the first picture's point (x1, y1) matched with the
// second's (x2, y2), at full-size positions.
struct MatchedPoint {
  float x1, y1, x2, y2;
};

// The pairs a similarity explains (the estimate's inlier rule: positions by
// FastFloor, the first side mapped by `forward` onto the second). Throws
// std::bad_alloc.
std::vector<MatchedPoint> InlierPoints(const MatchPair* pairs, int count,
                                       const AffineTransform& forward);

// What the refinement did to one registered pair (first < second).
struct PairRefinement {
  int first = 0;
  int second = 0;
  int inliers = 0;  // the estimate's inliers
  int refined = 0;  // placed to a fraction of a pixel and kept
  // Distances in mosaic pixels between where the two pictures put each
  // point (the refined points, or the inliers when too few were refined),
  // with registration's maps and with the adjusted ones: root mean square
  // and largest.
  double rmsBefore = 0.0, maxBefore = 0.0;
  double rmsAfter = 0.0, maxAfter = 0.0;
};

// What the refinement reports, for inspection.
struct RefinementReport {
  std::vector<PairRefinement> pairs;
  // Per picture: its map from the mosaic before and after (equal when it
  // kept registration's), and whether the adjustment moved it.
  std::vector<AffineTransform> mosaicToImageBefore;
  std::vector<AffineTransform> mosaicToImageAfter;
  std::vector<bool> adjusted;
};

struct RefinementInput {
  int n = 0;
  int reference = 0;
  const std::int32_t* widths = nullptr;
  const std::int32_t* heights = nullptr;
  const std::int32_t* placementState = nullptr;  // > 0: placed
  const std::int32_t* inlierMatrix = nullptr;    // n x n, > 0: a registered pair
  const FeaturePatches* patches = nullptr;       // n
  // Per pair i < j, in the pair stage's order: its inliers, picture i first.
  const std::vector<MatchedPoint>* pairInliers = nullptr;
};

// Adjusts mosaicToImage (n entries, registration's) and mosaicOutline (the
// boxes of the reference and of every placed picture, as registration
// grows it) in place. Loops on the worker pool; the result does not depend
// on the number of threads. Fills *report when given. Throws
// std::bad_alloc.
void RefinePlacement(const RefinementInput& input, AffineTransform* mosaicToImage,
                     Quad* mosaicOutline, RefinementReport* report = nullptr);
