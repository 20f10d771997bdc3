#include "pipeline/registration.h"

#include <algorithm>
#include <memory>

#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "platform/checked_alloc.h"

int ChooseNextImage(std::int32_t* placementState, const std::int32_t* inlierMatrix, int n,
                    int* anchor) {
  // The unplaced image with the largest sum of inliers towards the placed
  // ones; a score of 0 never wins and equal scores keep the smaller index.
  int candidate = -1;
  long long bestScore = 0;
  for (int i = 0; i < n; ++i) {
    if (placementState[i] != 0) continue;
    long long score = 0;
    for (int j = 0; j < n; ++j)
      if (placementState[j] > 0) score += inlierMatrix[j * n + i];
    if (score > bestScore) {
      bestScore = score;
      candidate = i;
    }
  }
  if (candidate < 0) return -1;

  // Its anchor: the placed image it shares most inliers with.
  std::int32_t bestCount = 0;
  for (int i = 0; i < n; ++i) {
    if (placementState[i] > 0 && inlierMatrix[i * n + candidate] > bestCount) {
      bestCount = inlierMatrix[i * n + candidate];
      *anchor = i;
    }
  }
  placementState[candidate] = 1;
  return candidate;
}

int RegisterImage(Feature** mosaicFeatures, int* mosaicCount, Feature* newFeatures, int newCount,
                  AffineTransform* imageToMosaic, AffineTransform* mosaicToImage,
                  const Quad& predictedOutline, Quad* mosaicOutline, std::int32_t width,
                  std::int32_t height) {
  // Only mosaic features inside the overlap of the predicted outline and the
  // mosaic take part, so the cost follows the overlap, not the mosaic.
  const std::int32_t left = std::max(QuadMinX(predictedOutline), QuadMinX(*mosaicOutline));
  const std::int32_t right = std::min(QuadMaxX(predictedOutline), QuadMaxX(*mosaicOutline));
  const std::int32_t top = std::max(QuadMinY(predictedOutline), QuadMinY(*mosaicOutline));
  const std::int32_t bottom = std::min(QuadMaxY(predictedOutline), QuadMaxY(*mosaicOutline));

  int result;
  {
    std::unique_ptr<Feature[]> window(NewArray<Feature>(static_cast<std::uint64_t>(*mosaicCount)));
    int windowCount = 0;
    for (int k = 0; k < *mosaicCount; ++k) {
      const Feature& f = (*mosaicFeatures)[k];
      // Strictly inside: a feature on a window border is left out. The
      // integer bounds are compared as floats.
      if (left < f.x && f.x < right && top < f.y && f.y < bottom) window[windowCount++] = f;
    }
    MatchPair* rawPairs = nullptr;
    const int m = MatchFeatures(window.get(), newFeatures, windowCount, newCount, &rawPairs);
    std::unique_ptr<MatchPair[]> pairs(rawPairs);
    // backward maps the new image into the mosaic, forward the reverse.
    result = EstimateTransform(pairs.get(), m, imageToMosaic, mosaicToImage);
  }
  if (result <= 0) return result;

  // Grow the mosaic feature set by the new image's features, moved into
  // mosaic coordinates. The new array exists before the old one goes.
  const std::uint64_t total = static_cast<std::uint64_t>(*mosaicCount) + newCount;
  Feature* grown = NewArray<Feature>(total);
  for (int k = 0; k < *mosaicCount; ++k) grown[k] = (*mosaicFeatures)[k];
  for (int k = 0; k < newCount; ++k) {
    const FloatPoint p = TransformPoint(*imageToMosaic, newFeatures[k].x, newFeatures[k].y);
    newFeatures[k].x = p.x;
    newFeatures[k].y = p.y;
    grown[*mosaicCount + k] = newFeatures[k];
  }
  delete[] *mosaicFeatures;
  *mosaicFeatures = grown;
  *mosaicCount = static_cast<int>(total);

  // The outline comes from the inverted reverse estimate.
  AffineTransform inverse;
  InvertTransform(*mosaicToImage, &inverse);
  const Quad outline = ImageOutline(width, height, inverse);
  *mosaicOutline = UnionBox(outline, *mosaicOutline);
  return result;
}
