#include "features/extract_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "features/descriptor.h"
#include "features/extraction_parameters.h"
#include "features/orientation.h"
#include "features/scale_space.h"
#include "platform/checked_alloc.h"

float ExtractionBaseSigma() {
  return 1.6f * std::pow(2.0f, 1.0f / static_cast<float>(kExtractionLevelsPerOctave));
}

int ExtractionOctaveCount(int width, int height) {
  const int shorter = std::min(width, height);
  if (shorter < 1) return 1;
  // Natural logarithms in double precision, each rounded to single precision,
  // and their single-precision quotient.
  const float logShorter = static_cast<float>(std::log(static_cast<double>(shorter)));
  const float logTwo = static_cast<float>(std::log(2.0));
  const int log2Shorter = static_cast<int>(std::floor(logShorter / logTwo));
  return std::max(1, log2Shorter - kExtractionFirstOctave - 3);
}

ScaleSpaceParameters ExtractionSpaceParameters(int width, int height) {
  ScaleSpaceParameters parameters;
  parameters.inputSigma = kExtractionInputSigma;
  parameters.baseSigma = ExtractionBaseSigma();
  parameters.octaveCount = ExtractionOctaveCount(width, height);
  parameters.levelsPerOctave = kExtractionLevelsPerOctave;
  parameters.firstOctave = kExtractionFirstOctave;
  parameters.firstLevel = kExtractionFirstLevel;
  parameters.lastLevel = kExtractionLastLevel;
  return parameters;
}

FeatureSet ExtractFeatures(const float* image, int width, int height) {
  FeatureSet out;
  if (width < 1 || height < 1) {
    out.features.reset(NewArray<Feature>(0));
    return out;
  }
  ScaleSpace space =
      BuildScaleSpace(image, width, height, ExtractionSpaceParameters(width, height));
  const std::vector<InterestPoint> points =
      DetectInterestPoints(&space, kExtractionContrastThreshold, kExtractionEdgeRatio);

  // Room for four orientations per point, reserved once.
  out.features.reset(
      NewArray<Feature>(static_cast<std::uint64_t>(points.size()) * kMaxOrientations));
  float values[kDescriptorLength];
  for (const InterestPoint& point : points) {
    float angles[kMaxOrientations];
    const int n = ComputeOrientations(&space, point, angles);
    for (int a = 0; a < n; ++a) {
      Feature& feature = out.features[out.count++];
      feature.x = point.columnPosition;
      feature.y = point.rowPosition;
      feature.scale = point.scale;
      feature.orientation = angles[a];
      ComputeDescriptor(&space, point, angles[a], values);
      EncodeDescriptor(values, feature.descriptor);
    }
  }
  ReleaseScaleSpace(&space);
  return out;
}
