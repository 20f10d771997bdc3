// The job's private temporary file: a mosaic written into it and read back
// through its stream, with libpng's default compression and with the
// fastest lossless settings the call uses. Then the output file as stitch
// writes it: level 1 with the run-length strategy and the Paeth filter,
// through libpng on one thread and in bands on the pool (zlib), and
// stitch's own level 1 (its own deflate, in bands).
// Reports the file sizes too.
//
//   build/bin/bench_png                 a synthetic 8400 x 2360 mosaic
//   IS_BENCH_PNG=mosaic.png build/bin/bench_png
//   IMAGESTITCHING_THREADS=N            threads of the banded writes
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "platform/platform.h"
#if defined(IS_BENCH_STITCH_LEVELS)
#include "tools/stitch/formats/mosaic_files.h"
#endif
#include "bench/threaded_main.h"
#include "tests/support/test_images.h"

namespace {

// The mosaic of every benchmark, made once.
const Raster* Mosaic() {
  static Raster* mosaic = [] {
    const char* path = std::getenv("IS_BENCH_PNG");
    if (path && *path) {
      std::int32_t resolution = 200;
      return LoadPngRaster(path, &resolution);
    }
    const RgbImage picture = TexturedImage(8400, 2360, 3);
    Raster* raster = CreateRaster(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.at(x, y);
        raster->pixels[static_cast<std::size_t>(y) * picture.width + x] =
            0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      }
    }
    return raster;
  }();
  return mosaic;
}

// 0: libpng's defaults; 1: what the call uses; 2: the lightest compression,
// for comparison.
PngWriteOptions Options(int choice) {
  if (choice == 1) return FastestPngWriteOptions();
  PngWriteOptions options;
  if (choice == 2) {
    options.compressionLevel = 1;
    options.strategy = Z_RLE;
    options.filters = PNG_FILTER_NONE;
  }
  return options;
}

const char* Label(int choice) {
  return choice == 1 ? "stored, no filter" : choice == 2 ? "level 1, run-length, no filter" : "library defaults";
}

void BM_TemporaryFileWrite(benchmark::State& state) {
  const Raster* mosaic = Mosaic();
  long size = 0;
  for (auto _ : state) {
    TemporaryFile file = {nullptr};
    std::string folder, reason;
    if (!CreateTemporaryFile(&file, &folder, &reason)) state.SkipWithError(reason.c_str());
    SavePngRaster(file.stream, mosaic, 300, Options(static_cast<int>(state.range(0))));
    size = std::ftell(file.stream);
    CloseTemporaryFile(&file);
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
  state.SetLabel(Label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TemporaryFileWrite)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TemporaryFileRead(benchmark::State& state) {
  const Raster* mosaic = Mosaic();
  TemporaryFile file = {nullptr};
  std::string folder, reason;
  if (!CreateTemporaryFile(&file, &folder, &reason)) state.SkipWithError(reason.c_str());
  SavePngRaster(file.stream, mosaic, 300, Options(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::fseek(file.stream, 0, SEEK_SET);
    BitmapData* bitmap = nullptr;
    // As the plug-in reads its temporary file back.
    if (!FromPNG(file.stream, &bitmap, kNoPixelLimit, false)) state.SkipWithError("read failed");
    FreeBitmapData(bitmap, true);
  }
  CloseTemporaryFile(&file);
  state.SetLabel(Label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TemporaryFileRead)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

// stitch's output: 0 libpng's defaults, 1 level 1 run-length Paeth through
// libpng, 2 the same in bands (zlib), 3 stored in bands, 4 stitch's level 1
// (in bands, through its own deflate).
PngWriteOptions OutputOptions(int choice) {
  PngWriteOptions options;
  if (choice == 0) return options;
#if defined(IS_BENCH_STITCH_LEVELS)
  if (choice == 4) return PngOptionsForLevel(1);
#endif
  options.compressionLevel = choice == 3 ? 0 : 1;
  options.strategy = choice == 3 ? kPngLibraryDefault : Z_RLE;
  options.filters = choice == 3 ? PNG_FILTER_NONE : PNG_FILTER_PAETH;
  options.inBands = choice >= 2;
  return options;
}

void BM_OutputWrite(benchmark::State& state) {
  const Raster* mosaic = Mosaic();
  const int choice = static_cast<int>(state.range(0));
  long size = 0;
  for (auto _ : state) {
    TemporaryFile file = {nullptr};
    std::string folder, reason;
    if (!CreateTemporaryFile(&file, &folder, &reason)) state.SkipWithError(reason.c_str());
    SavePngRaster(file.stream, mosaic, 300, OutputOptions(choice));
    size = std::ftell(file.stream);
    CloseTemporaryFile(&file);
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
  const char* labels[] = {"library defaults", "level 1, run-length, Paeth", "the same in bands",
                          "stored, in bands", "stitch's level 1"};
  state.SetLabel(labels[choice]);
}
#if defined(IS_BENCH_STITCH_LEVELS)
constexpr int kLastOutputChoice = 4;
#else
constexpr int kLastOutputChoice = 3;
#endif
BENCHMARK(BM_OutputWrite)->DenseRange(0, kLastOutputChoice)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

IS_THREADED_BENCHMARK_MAIN();
