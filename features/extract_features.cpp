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
#include "platform/worker_pool.h"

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

namespace {

// Orientations and descriptors of points[first .. end), each point's
// features in its own four slots from features[4 * p]; made[p] receives how
// many it has.
void DescribePoints(ScaleSpace* space, const std::vector<InterestPoint>& points, std::size_t first,
                    std::size_t end, Feature* features, std::uint8_t* made) {
  float values[kDescriptorLength];
  for (std::size_t p = first; p < end; ++p) {
    const InterestPoint& point = points[p];
    float angles[kMaxOrientations];
    const int n = ComputeOrientations(space, point, angles);
    for (int a = 0; a < n; ++a) {
      Feature& feature = features[p * kMaxOrientations + a];
      feature.x = point.columnPosition;
      feature.y = point.rowPosition;
      feature.scale = point.scale;
      feature.orientation = angles[a];
      ComputeDescriptor(space, point, angles[a], values);
      EncodeDescriptor(values, feature.descriptor);
    }
    made[p] = static_cast<std::uint8_t>(n);
  }
}

}  // namespace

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

  // Room for four orientations per point, reserved once. Points are
  // handled an octave at a time: that octave's gradient field is made
  // first, then every point of it writes its features into its own four
  // slots (in parallel), and the slots are closed up in point order.
  const std::size_t pointCount = points.size();
  out.features.reset(NewArray<Feature>(static_cast<std::uint64_t>(pointCount) * kMaxOrientations));
  std::vector<std::uint8_t> made(pointCount);
  for (std::size_t first = 0; first < pointCount;) {
    std::size_t end = first;
    while (end < pointCount && points[end].octave == points[first].octave) ++end;
    PointInOctave at;
    if (LocateInOctave(space, points[first], &at)) EnsureGradients(&space, at.octave);
    ParallelFor(static_cast<std::int64_t>(end - first), 8, [&](std::int64_t begin, std::int64_t stop) {
      DescribePoints(&space, points, first + static_cast<std::size_t>(begin),
                     first + static_cast<std::size_t>(stop), out.features.get(), made.data());
    });
    first = end;
  }
  for (std::size_t p = 0; p < pointCount; ++p) {
    for (int a = 0; a < made[p]; ++a) {
      const std::size_t from = p * kMaxOrientations + a;
      if (from != static_cast<std::size_t>(out.count)) out.features[out.count] = out.features[from];
      ++out.count;
    }
  }
  ReleaseScaleSpace(&space);
  return out;
}
