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

Registration RegisterImage(const FeatureSet& mosaic, const FeatureSet& image,
                           const Quad& predictedOutline, const Quad& mosaicOutline,
                           std::int32_t width, std::int32_t height) {
  Registration out;
  out.outline = mosaicOutline;
  // Only mosaic features inside the overlap of the predicted outline and the
  // mosaic take part, so the cost follows the overlap, not the mosaic.
  const std::int32_t left = std::max(QuadMinX(predictedOutline), QuadMinX(mosaicOutline));
  const std::int32_t right = std::min(QuadMaxX(predictedOutline), QuadMaxX(mosaicOutline));
  const std::int32_t top = std::max(QuadMinY(predictedOutline), QuadMinY(mosaicOutline));
  const std::int32_t bottom = std::min(QuadMaxY(predictedOutline), QuadMaxY(mosaicOutline));
  {
    std::unique_ptr<Feature[]> window(NewArray<Feature>(static_cast<std::uint64_t>(mosaic.count)));
    int windowCount = 0;
    for (int k = 0; k < mosaic.count; ++k) {
      const Feature& f = mosaic.features[k];
      // Strictly inside: a feature on a window border is left out. The
      // integer bounds are compared as floats.
      if (left < f.x && f.x < right && top < f.y && f.y < bottom) window[windowCount++] = f;
    }
    MatchPair* rawPairs = nullptr;
    const int m =
        MatchFeatures(window.get(), image.features.get(), windowCount, image.count, &rawPairs);
    std::unique_ptr<MatchPair[]> pairs(rawPairs);
    // backward maps the new image into the mosaic, forward the reverse.
    out.result = EstimateTransform(pairs.get(), m, &out.imageToMosaic, &out.mosaicToImage);
  }
  if (out.result <= 0) return out;

  // The image's features moved into mosaic coordinates, appended to a copy
  // of the mosaic set.
  const std::uint64_t total = static_cast<std::uint64_t>(mosaic.count) + image.count;
  out.mosaic.features.reset(NewArray<Feature>(total));
  std::copy(mosaic.features.get(), mosaic.features.get() + mosaic.count, out.mosaic.features.get());
  for (int k = 0; k < image.count; ++k) {
    Feature moved = image.features[k];
    const FloatPoint p = TransformPoint(out.imageToMosaic, moved.x, moved.y);
    moved.x = p.x;
    moved.y = p.y;
    out.mosaic.features[mosaic.count + k] = moved;
  }
  out.mosaic.count = static_cast<int>(total);

  // The outline comes from the inverted reverse estimate.
  AffineTransform inverse;
  InvertTransform(out.mosaicToImage, &inverse);
  out.outline = UnionBox(ImageOutline(width, height, inverse), mosaicOutline);
  return out;
}
