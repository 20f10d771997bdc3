// inspect masks IMAGE IMAGE... -o DIR [--crop]
//
// Runs the whole stitching job on the pictures and writes, for every
// composition step N, the coverage codes of the canvas as colour pictures:
//   DIR/stepN_warp.png   after the warp pass (rings, open overlap, new only)
//   DIR/stepN_seam.png   after the seam was traced (steps with a seam only)
//   DIR/stepN_split.png  after the overlap was divided into its two sides
// and the mosaic itself as DIR/mosaic.png. The pictures are handed to the job
// as a script call hands them over: the last path first.
//
// Colours: uncovered dark gray, mosaic light gray, new only light blue, new
// side blue, old side orange, open overlap yellow, flood-filled green, seam
// bright red; any other code white.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "compose/compose_image.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/stitch_job.h"
#include "tools/inspect/inspect.h"

namespace {

struct Colour {
  std::uint8_t r, g, b;
};

Colour ColourOfCode(std::uint8_t code) {
  switch (code) {
    case COVER_NONE: return {40, 40, 40};
    case COVER_NEW_ONLY: return {150, 190, 255};
    case SIDE_NEW: return {20, 80, 230};
    case OVERLAP_OPEN: return {240, 210, 40};
    case SEAM_PATH: return {255, 0, 0};
    case REGION_FILLED: return {40, 190, 70};
    case SIDE_OLD: return {255, 140, 0};
    case COVER_MOSAIC: return {200, 200, 200};
    default: return {255, 255, 255};
  }
}

struct MaskWriter {
  std::string dir;
  int step = 0;
  int written = 0;
  bool failed = false;
};

void WriteMask(void* context, const char* stage, const Canvas& canvas) {
  auto* writer = static_cast<MaskWriter*>(context);
  const std::int32_t CW = canvas.width, CH = canvas.height;
  if (std::strcmp(stage, "warp") == 0) ++writer->step;
  Raster* picture = nullptr;
  try {
    picture = CreateRaster(CW, CH);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "inspect: no memory for the mask picture of step %d\n", writer->step);
    writer->failed = true;
    return;
  }
  for (std::int32_t cy = 0; cy < CH; ++cy) {
    const std::uint8_t* codes = MaskRow(canvas, cy);
    for (std::int32_t cx = 0; cx < CW; ++cx) {
      const Colour c = ColourOfCode(codes[cx]);
      std::uint8_t* p = RasterPixel(picture, cy, cx);
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  const std::string path = writer->dir + "/step" + std::to_string(writer->step) + "_" + stage + ".png";
  // The picture is released on every path, also when writing runs out of
  // memory inside the composition step that called us.
  bool saved = false;
  try {
    saved = SavePngRaster(path, picture, 72);
  } catch (const std::bad_alloc&) {
  }
  if (saved) {
    ++writer->written;
    std::printf("%s\n", path.c_str());
  } else {
    std::fprintf(stderr, "inspect: cannot write '%s'\n", path.c_str());
    writer->failed = true;
  }
  DestroyRaster(picture);
}

bool KeepGoing(void*, int) { return true; }

void Usage() { std::fputs("usage: inspect masks IMAGE IMAGE... -o DIR [--crop]\n", stderr); }

}  // namespace

int InspectMasks(int argc, char** argv) {
  std::vector<std::string> images;
  std::string dir;
  bool crop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--crop") == 0) {
      crop = true;
    } else if (argv[i][0] == '-') {
      Usage();
      return 2;
    } else {
      images.push_back(argv[i]);
    }
  }
  if (images.size() < 2 || dir.empty()) {
    Usage();
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "inspect: cannot create '%s'\n", dir.c_str());
    return 1;
  }

  SourceList sources(images.rbegin(), images.rend());
  MaskWriter writer;
  writer.dir = dir;
  const ComposeObserver observer{&WriteMask, &writer};
  const std::string mosaic = dir + "/mosaic.png";
  JobOptions options;
  options.autoCrop = crop;
  options.composeObserver = &observer;
  const JobResult result = StitchJob(JobProgress{&KeepGoing, nullptr}, mosaic, sources, options);

  if (result != JobResult::Success) {
    std::fprintf(stderr, "inspect: the job ended with %d after %d step(s)\n",
                 static_cast<int>(result), writer.step);
    return 1;
  }
  std::printf("%s\n%d composition step(s), %d mask picture(s)\n", mosaic.c_str(), writer.step,
              writer.written);
  return writer.failed ? 1 : 0;
}
