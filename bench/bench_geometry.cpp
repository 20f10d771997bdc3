// Matching and robust estimation at the sizes the job sees.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "platform/wide_lanes.h"
#include "tests/support/test_images.h"
#include "bench/threaded_main.h"

namespace {

// Descriptors shaped like real ones (mostly small values, a few large
// peaks); the second list holds noisy copies of half of the first list in
// shuffled order, and fresh descriptors for the rest.
void MakeLists(int count, std::vector<Feature>* a, std::vector<Feature>* b) {
  // The fixed seed gives each call with the same count identical lists, so the wide and baseline
  // runs match the same data.
  Lcg rng{12345u};
  a->resize(count);
  b->resize(count);
  for (int i = 0; i < count; ++i) {
    Feature& f = (*a)[i];
    f.x = rng.FineUnit() * 500.0f;
    f.y = rng.FineUnit() * 375.0f;
    f.scale = 1.6f;
    f.orientation = 1.0f;
    for (std::int32_t& v : f.descriptor) {
      const float u = rng.FineUnit();
      // Cubing pulls the draws towards zero: 0.5 becomes 63, while 0.9 still gives 372.
      v = static_cast<std::int32_t>(u * u * u * 511.0f);
    }
  }
  for (int j = 0; j < count; ++j) {
    Feature& f = (*b)[j];
    if (j % 2 == 0) {
      // For the even counts used here, an even j lands on an even entry, and since 7919 shares no
      // factor with them no entry is copied twice: with count 500, j = 2 takes entry 338.
      f = (*a)[(j * 7919) % count];
      for (std::int32_t& v : f.descriptor) {
        v += static_cast<std::int32_t>(rng.Next() % 21) - 10;
        // The noise can leave the descriptor range, so 4 - 10 is brought back to 0.
        v = v < 0 ? 0 : v > 511 ? 511 : v;
      }
    } else {
      // Fills in position, scale and orientation; the loop below replaces the whole descriptor.
      f = (*a)[0];
      for (std::int32_t& v : f.descriptor) {
        const float u = rng.FineUnit();
        v = static_cast<std::int32_t>(u * u * u * 511.0f);
      }
    }
  }
}

void BM_MatchFeatures(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<Feature> a, b;
  MakeLists(count, &a, &b);
  int found = 0;
  for (auto _ : state) {
    MatchPair* pairs = nullptr;
    found = MatchFeatures(a.data(), b.data(), count, count, &pairs);
    benchmark::DoNotOptimize(pairs);
    // The array belongs to the caller, so it is released in each iteration, inside the timed part.
    delete[] pairs;
  }
  state.counters["pairs"] = found;
  // The count is per iteration, 250000 for 500 features a side; the library scales it by the
  // iterations and divides by the time.
  state.counters["distances/s"] = benchmark::Counter(
      static_cast<double>(count) * count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatchFeatures)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same on the baseline lanes (SSE2 on x86-64) where the processor has
// wider ones.
void BM_MatchFeaturesBaselineLanes(benchmark::State& state) {
  SetWideLanesForTests(false);
  BM_MatchFeatures(state);
  // The setting outlives this function, so it is put back for the benchmarks that follow.
  SetWideLanesForTests(true);
}
BENCHMARK(BM_MatchFeaturesBaselineLanes)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_DescriptorDistance(benchmark::State& state) {
  std::vector<Feature> a, b;
  MakeLists(64, &a, &b);
  std::int64_t sum = 0;
  for (auto _ : state) {
    // Opposite ends are paired so that no descriptor meets its own noisy copy: copies sit at even
    // places and come from even entries, but are met here by odd i.
    for (int i = 0; i < 64; ++i) sum += DescriptorDistance(a[i], b[63 - i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DescriptorDistance);

// 300 pairs, 30 % of them from one similarity: too few for the early stop,
// so all 5000 trials run.
std::vector<MatchPair> EstimationPairs(int count, int inlierPercent) {
  Lcg rng{777u};
  const float alpha = 0.93f * std::cos(0.05f), beta = 0.93f * std::sin(0.05f);
  std::vector<MatchPair> pairs(count);
  for (int i = 0; i < count; ++i) {
    MatchPair& p = pairs[i];
    std::memset(&p, 0, sizeof p);
    p.first.x = rng.FineUnit() * 2000.0f;
    p.first.y = rng.FineUnit() * 1500.0f;
    // Counts within each hundred: 300 pairs at 30 give 90 from the similarity, at 0-29, 100-129
    // and 200-229.
    if (i % 100 < inlierPercent) {
      p.second.x = alpha * p.first.x + beta * p.first.y + 700.0f + (rng.FineUnit() - 0.5f) * 3.0f;
      p.second.y = -beta * p.first.x + alpha * p.first.y - 40.0f + (rng.FineUnit() - 0.5f) * 3.0f;
    } else {
      p.second.x = rng.FineUnit() * 2000.0f;
      p.second.y = rng.FineUnit() * 1500.0f;
    }
  }
  return pairs;
}

void BM_EstimateTransform(benchmark::State& state) {
  const std::vector<MatchPair> pairs =
      EstimationPairs(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int found = 0;
  for (auto _ : state) {
    AffineTransform backward, forward;
    found = EstimateTransform(pairs.data(), static_cast<int>(pairs.size()), &backward, &forward);
    benchmark::DoNotOptimize(forward);
  }
  state.counters["inliers"] = found;
}
BENCHMARK(BM_EstimateTransform)->Args({300, 30})->Args({300, 60})->Unit(benchmark::kMillisecond);

}  // namespace

IS_THREADED_BENCHMARK_MAIN()
