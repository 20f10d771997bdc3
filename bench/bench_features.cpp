// Feature extraction on a 500 x 375 textured gray picture (the working size
// of a 4:3 photo), and the scale space alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "features/extract_features.h"
#include "features/extraction_parameters.h"
#include "features/scale_space.h"
#include "tests/support/test_images.h"

namespace {

const std::vector<float>& WorkingPicture() {
  static const std::vector<float> gray = GrayOf(TexturedImage(500, 375, 1));
  return gray;
}

void BM_ExtractFeatures(benchmark::State& state) {
  const std::vector<float>& gray = WorkingPicture();
  int count = 0;
  for (auto _ : state) {
    Feature* features = nullptr;
    count = ExtractFeatures(gray.data(), 500, 375, &features);
    benchmark::DoNotOptimize(features);
    delete[] features;
  }
  state.counters["features"] = count;
}
BENCHMARK(BM_ExtractFeatures)->Unit(benchmark::kMillisecond);

void BM_BuildScaleSpace(benchmark::State& state) {
  const std::vector<float>& gray = WorkingPicture();
  for (auto _ : state) {
    ScaleSpace space = BuildScaleSpace(gray.data(), 500, 375, kExtractionInputSigma,
                                       ExtractionBaseSigma(), ExtractionOctaveCount(500, 375),
                                       kExtractionLevelsPerOctave, kExtractionFirstOctave,
                                       kExtractionFirstLevel, kExtractionLastLevel);
    benchmark::DoNotOptimize(space.octaves[0].get());
    ReleaseScaleSpace(&space);
  }
}
BENCHMARK(BM_BuildScaleSpace)->Unit(benchmark::kMillisecond);

void BM_DetectInterestPoints(benchmark::State& state) {
  const std::vector<float>& gray = WorkingPicture();
  ScaleSpace space = BuildScaleSpace(gray.data(), 500, 375, kExtractionInputSigma,
                                     ExtractionBaseSigma(), ExtractionOctaveCount(500, 375),
                                     kExtractionLevelsPerOctave, kExtractionFirstOctave,
                                     kExtractionFirstLevel, kExtractionLastLevel);
  for (auto _ : state) {
    DetectInterestPoints(&space, kExtractionContrastThreshold, kExtractionEdgeRatio);
    benchmark::DoNotOptimize(space.interestPoints.data());
  }
  state.counters["points"] = static_cast<double>(space.interestPoints.size());
}
BENCHMARK(BM_DetectInterestPoints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
