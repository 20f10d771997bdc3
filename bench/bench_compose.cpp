// One composition step: a 3000 x 2000 picture composed onto a canvas that
// holds a 3000 x 2000 reference, the two overlapping by a third (1000
// columns), the second placed by a translation. Each iteration starts from
// the same canvas and mask.
//
//   build/bin/bench_compose
//   /usr/bin/time -v build/bin/bench_compose   ("Maximum resident set size")
//
// The counters give the resident set before the first step (the picture,
// the canvas and the mask, and their pristine copies) and its peak
// afterwards; the difference is what a step holds at most on top of the
// job's canvas, mask and source picture.
//
// Beside it: the warp pass alone, the seam path alone, and the blend's filters at the sizes of a
// 1000 x 2000 overlap.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "compose/compose_image.h"
#include "compose/filters.h"
#include "compose/seam.h"
#include "compose/compose_step.h"
#include "image/raster.h"
#include "platform/wide_lanes.h"
#include "tests/compose/step_fixture.h"
#include "tests/support/test_images.h"
#include "bench/threaded_main.h"

namespace {

constexpr int kWidth = 3000, kHeight = 2000, kShift = 2000;

UniqueRaster CropToRaster(const RgbImage& image, int x0, int width) {
  UniqueRaster raster(CreateRaster(width, image.height));
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* q = image.at(x0 + x, y);
      std::uint8_t* p = RasterPixel(raster.get(), y, x);
      p[0] = q[2];
      p[1] = q[1];
      p[2] = q[0];
      p[3] = 0;
    }
  return raster;
}

// Resident set now, from /proc (Linux).
double CurrentMegabytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The picture, the canvas holding the reference at the origin and its mask,
// and pristine copies of both to start each iteration from.
struct StepScene {
  static constexpr int CW = kWidth + kShift, CH = kHeight;
  UniqueRaster image, pristine, canvas;
  std::vector<std::uint8_t> pristineMask, mask;
  CanvasRowTables pristineRows, rows;
  Canvas target{};
  StepScene() {
    UniqueRaster reference;
    {
      const RgbImage whole = TexturedImage(kWidth + kShift, kHeight, 11);
      reference = CropToRaster(whole, 0, kWidth);
      image = CropToRaster(whole, kShift, kWidth);
    }
    pristine.reset(CreateRaster(CW, CH));
    std::memset(pristine->pixels, 0xFF, static_cast<size_t>(CW) * CH * 4);
    pristineMask.assign(static_cast<size_t>(CW) * CH, 0);
    PlaceReferenceImage(reference.get(), CanvasOver(pristine.get(), pristineMask.data(), 0, 0, &pristineRows));
    canvas.reset(CreateRaster(CW, CH));
    mask.resize(pristineMask.size());
    target = CanvasOver(canvas.get(), mask.data(), 0, 0, &rows);
    Reset();
  }
  void Reset() {
    std::memcpy(canvas->pixels, pristine->pixels, static_cast<size_t>(CW) * CH * 4);
    std::memcpy(mask.data(), pristineMask.data(), mask.size());
  }
};

void BM_ComposeImage(benchmark::State& state) {
  StepScene scene;
  const AffineTransform mosaicToImage{1, 0, -static_cast<float>(kShift), 0, 1, 0};
  const double setup = CurrentMegabytes();
  for (auto _ : state) {
    state.PauseTiming();
    scene.Reset();
    Quad composed;
    QuadFromBounds(0, kWidth - 1, 0, kHeight - 1, &composed);
    state.ResumeTiming();
    ComposeImage(scene.image.get(), mosaicToImage, scene.target, &composed);
    benchmark::DoNotOptimize(scene.canvas->pixels);
  }
  state.counters["setup_rss_mb"] = setup;
  state.counters["peak_rss_mb"] = PeakMegabytes();
  state.counters["step_extra_mb"] = PeakMegabytes() - setup;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
}
BENCHMARK(BM_ComposeImage)->Unit(benchmark::kMillisecond)->Iterations(5);

// The warp pass of that step alone, the picture slightly turned and scaled
// (every sample between four pixels), on the baseline lanes (wide 0) or the
// processor's widest (wide 1).
void BM_WarpPass(benchmark::State& state) {
  StepScene scene;
  const float c = 0.9995f, s = 0.02f;
  const AffineTransform mosaicToImage{c, s, -static_cast<float>(kShift) + 3.3f, -s, c, 31.7f};
  SetWideLanesForTests(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    scene.Reset();
    Quad composed;
    QuadFromBounds(0, kWidth - 1, 0, kHeight - 1, &composed);
    ComposeStep step;
    state.ResumeTiming();
    BeginComposeStep(scene.image.get(), mosaicToImage, scene.target, composed, &step);
    WarpPass(scene.image.get(), mosaicToImage, &step);
    benchmark::DoNotOptimize(step.warpedImage->pixels);
  }
  SetWideLanesForTests(true);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
}
BENCHMARK(BM_WarpPass)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMillisecond);

// The seam path alone over a tall overlap of photo-like costs: low and
// uneven, with expensive blobs, from the top rim to the bottom rim.
void BM_TraceSeam(benchmark::State& state) {
  const int sw = 1000, sh = 2000;
  std::vector<std::int32_t> costs(static_cast<size_t>(sw) * sh);
  Lcg lcg{5};
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      const bool blob = ((x / 37) * 7 + (y / 53) * 3) % 11 == 0;
      costs[static_cast<size_t>(y) * sw + x] = blob ? 1000 : static_cast<std::int32_t>(lcg.Next() % 40);
    }
  std::vector<std::uint8_t> pristine(costs.size(), 100), mask(costs.size());
  const MaskCanvas maskCanvas(mask, sw, sh);
  ComposeStep step = StepWithOverlap(maskCanvas.view, 0, 0, sw, sh);
  SetCosts(&step, costs);
  int marked = 0;
  SetWideLanesForTests(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    mask = pristine;
    state.ResumeTiming();
    marked = TraceSeam(step, IntPoint{sw / 2 + 17, 0}, IntPoint{sw / 2 - 40, sh - 1});
  }
  SetWideLanesForTests(true);
  state.counters["marked"] = marked;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sw) * sh);
}
// Baseline lanes (wide 0) or the processor's widest (wide 1).
BENCHMARK(BM_TraceSeam)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMillisecond)->Iterations(5);

// The blend's filters at the sizes of a 1000 x 2000 overlap: the fine
// weight's blur at full size (radius 20), the coarse one at quarter size
// (radius 26), the masked blur of a low band at quarter size (radius 13),
// and the resizes of a low band and the coarse weight down and back.
constexpr int kOverlapWidth = 1000, kOverlapHeight = 2000;
constexpr int kQuarterWidth = kOverlapWidth / 4, kQuarterHeight = kOverlapHeight / 4;

std::vector<std::uint8_t> NoisePlane(int width, int height, int channels, std::uint32_t seed) {
  std::vector<std::uint8_t> plane(static_cast<size_t>(width) * height * channels);
  Lcg lcg{seed};
  for (auto& b : plane) b = static_cast<std::uint8_t>(lcg.Next());
  return plane;
}

void BM_GaussianBlurBytes(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const int radius = static_cast<int>(state.range(2));
  std::vector<std::uint8_t> plane = NoisePlane(width, height, 1, 7);
  for (auto _ : state) {
    GaussianBlurBytes(plane.data(), width, height, radius);
    benchmark::DoNotOptimize(plane.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}
BENCHMARK(BM_GaussianBlurBytes)
    ->Args({kOverlapWidth, kOverlapHeight, 20})
    ->Args({kQuarterWidth, kQuarterHeight, 26})
    ->Unit(benchmark::kMillisecond);

void BM_MaskedGaussianBlur(benchmark::State& state) {
  std::vector<std::uint8_t> pixels = NoisePlane(kQuarterWidth, kQuarterHeight, 4, 8);
  // The two sides with the seam between them, a rim outside.
  std::vector<std::uint8_t> mask(static_cast<size_t>(kQuarterWidth) * kQuarterHeight);
  for (int y = 0; y < kQuarterHeight; ++y)
    for (int x = 0; x < kQuarterWidth; ++x) {
      const int seam = kQuarterWidth / 2 + (y % 40) - 20;
      mask[static_cast<size_t>(y) * kQuarterWidth + x] =
          x < 3 || x >= kQuarterWidth - 3 ? 255 : (x < seam ? 254 : (x == seam ? 128 : 2));
    }
  for (auto _ : state) {
    MaskedGaussianBlur(pixels.data(), mask.data(), kQuarterWidth, kQuarterHeight, 13, 254, 2);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kQuarterWidth) * kQuarterHeight);
}
BENCHMARK(BM_MaskedGaussianBlur)->Unit(benchmark::kMillisecond);

void BM_ResizeBilinear(benchmark::State& state) {
  const bool raster = state.range(0) != 0;
  const int channels = raster ? 4 : 1;
  const std::vector<std::uint8_t> full = NoisePlane(kOverlapWidth, kOverlapHeight, channels, 9);
  for (auto _ : state) {
    std::vector<std::uint8_t> plane = full;
    if (raster) {
      ResizeRasterBilinear(plane, kOverlapWidth, kOverlapHeight, kQuarterWidth, kQuarterHeight);
      ResizeRasterBilinear(plane, kQuarterWidth, kQuarterHeight, kOverlapWidth, kOverlapHeight);
    } else {
      ResizeBytesBilinear(plane, kOverlapWidth, kOverlapHeight, kQuarterWidth, kQuarterHeight);
      ResizeBytesBilinear(plane, kQuarterWidth, kQuarterHeight, kOverlapWidth, kOverlapHeight);
    }
    benchmark::DoNotOptimize(plane.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOverlapWidth) * kOverlapHeight);
}
BENCHMARK(BM_ResizeBilinear)->Arg(0)->Arg(1)->ArgName("raster")->Unit(benchmark::kMillisecond);

}  // namespace

IS_THREADED_BENCHMARK_MAIN()
