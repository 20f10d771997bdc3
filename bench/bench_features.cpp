// Feature extraction on the working picture of a textured 500 x 375 source
// (the working size of a 4:3 photo), the scale space (also on the baseline
// vector lanes) and detection alone, the preparation of the working picture
// of a 2000 x 1500 source, and the rounded exp and atan2 of extraction
// against the library expressions they stand for (arguments like
// extraction's).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "features/extract_features.h"
#include "features/extraction_parameters.h"
#include "features/rounded_maths.h"
#include "features/scale_space.h"
#include "pipeline/working_picture.h"
#include "platform/wide_lanes.h"
#include "tests/support/test_images.h"
#include "bench/threaded_main.h"

namespace {

// A textured source written as a PNG file in the temporary folder.
std::string TexturedSource(int width, int height) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/bench_features_" +
                           std::to_string(width) + "x" + std::to_string(height) + ".png";
  if (!WriteRgbPng(path, TexturedImage(width, height, 1))) std::abort();
  return path;
}

// What the job hands to extraction for that source.
const WorkingPicture& Working() {
  static const WorkingPicture picture = [] {
    const std::string path = TexturedSource(500, 375);
    WorkingPicture prepared;
    std::int32_t resolution = 200;
    if (!PrepareWorkingPicture(path, &prepared, &resolution)) std::abort();
    std::remove(path.c_str());
    return prepared;
  }();
  return picture;
}

void BM_ExtractFeatures(benchmark::State& state) {
  const WorkingPicture& picture = Working();
  int count = 0;
  for (auto _ : state) {
    const FeatureSet features =
        ExtractFeatures(picture.gray.get(), picture.size.width, picture.size.height);
    benchmark::DoNotOptimize(features.features.get());
    count = features.count;
  }
  state.counters["features"] = count;
}
BENCHMARK(BM_ExtractFeatures)->Unit(benchmark::kMillisecond);

void BM_BuildScaleSpace(benchmark::State& state) {
  const WorkingPicture& picture = Working();
  const int w = picture.size.width, h = picture.size.height;
  for (auto _ : state) {
    ScaleSpace space = BuildScaleSpace(picture.gray.get(), w, h, ExtractionSpaceParameters(w, h));
    benchmark::DoNotOptimize(space.octaves[0].get());
    ReleaseScaleSpace(&space);
  }
}
BENCHMARK(BM_BuildScaleSpace)->Unit(benchmark::kMillisecond);

// The same on the baseline lanes (SSE2 on x86-64) where the processor has
// wider ones: the convolutions' gain from them.
void BM_BuildScaleSpaceBaselineLanes(benchmark::State& state) {
  SetWideLanesForTests(false);
  BM_BuildScaleSpace(state);
  SetWideLanesForTests(true);
}
BENCHMARK(BM_BuildScaleSpaceBaselineLanes)->Unit(benchmark::kMillisecond);

void BM_DetectInterestPoints(benchmark::State& state) {
  const WorkingPicture& picture = Working();
  const int w = picture.size.width, h = picture.size.height;
  ScaleSpace space = BuildScaleSpace(picture.gray.get(), w, h, ExtractionSpaceParameters(w, h));
  std::size_t points = 0;
  for (auto _ : state) {
    const std::vector<InterestPoint> found =
        DetectInterestPoints(&space, kExtractionContrastThreshold, kExtractionEdgeRatio);
    benchmark::DoNotOptimize(found.data());
    points = found.size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_DetectInterestPoints)->Unit(benchmark::kMillisecond);

// Loading, reduction and gray samples of one large source: the part of the
// job's preparation that comes before extraction.
void BM_PrepareWorkingPicture(benchmark::State& state) {
  const std::string path = TexturedSource(2000, 1500);
  for (auto _ : state) {
    WorkingPicture picture;
    std::int32_t resolution = 200;
    if (!PrepareWorkingPicture(path, &picture, &resolution)) std::abort();
    benchmark::DoNotOptimize(picture.gray.get());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_PrepareWorkingPicture)->Unit(benchmark::kMillisecond);


// 4096 exponents in [-6, 0] and 4096 gradient pairs of both signs.
std::vector<float> Exponents() {
  std::vector<float> values(4096);
  for (int i = 0; i < 4096; ++i) values[i] = -6.0f * static_cast<float>((i * 2654435761u) % 4096) / 4096;
  return values;
}

std::vector<float> Gradients() {
  std::vector<float> values(8192);
  for (int i = 0; i < 8192; ++i)
    values[i] = static_cast<float>(static_cast<int>((i * 2654435761u) % 511) - 255) / 510.0f;
  return values;
}

template <bool kLibrary>
void BM_Exp(benchmark::State& state) {
  const std::vector<float> values = Exponents();
  for (auto _ : state) {
    float sum = 0;
    for (float x : values)
      sum += kLibrary ? static_cast<float>(std::exp(static_cast<double>(x))) : ExpAsFloat(x);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Exp<true>)->Name("BM_ExpLibrary");
BENCHMARK(BM_Exp<false>)->Name("BM_ExpAsFloat");

template <bool kLibrary>
void BM_Atan2(benchmark::State& state) {
  const std::vector<float> values = Gradients();
  const double twoPi = kFeatureTwoPi;
  for (auto _ : state) {
    float sum = 0;
    for (int i = 0; i < 8192; i += 2) {
      const float gy = values[i], gx = values[i + 1];
      sum += kLibrary ? static_cast<float>(std::atan2(static_cast<double>(gy),
                                                      static_cast<double>(gx)) + twoPi)
                      : Atan2PlusAsFloat(gy, gx, twoPi);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Atan2<true>)->Name("BM_Atan2Library");
BENCHMARK(BM_Atan2<false>)->Name("BM_Atan2PlusAsFloat");

}  // namespace

IS_THREADED_BENCHMARK_MAIN()
