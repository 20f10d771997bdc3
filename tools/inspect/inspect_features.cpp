// inspect features IMAGE -o OUT.png
//
// The working picture, reduced exactly as the job prepares it for feature
// extraction, with every feature drawn on it: a circle of radius twice the
// feature's scale and a line from the centre along its orientation, coloured
// by octave. Prints the working size, the feature count and the count per
// octave.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "features/extract_features.h"
#include "features/extraction_parameters.h"
#include "features/orientation.h"
#include "features/scale_space.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/working_picture.h"
#include "tools/inspect/inspect.h"

namespace {

// Blue, green, red per octave, from the doubled octave on.
const std::uint8_t kOctaveColours[][3] = {
    {0, 255, 255},  // yellow
    {255, 255, 0},  // cyan
    {255, 0, 255},  // magenta
    {0, 255, 0},    // green
    {0, 128, 255},  // orange
    {0, 0, 255},    // red
    {255, 128, 0},  // blue
    {255, 255, 255},
};
// Eight colours, so the last index is 7. Octaves past the eighth all take the last entry, white,
// through the clamp to kColourCount - 1.
constexpr int kColourCount = sizeof(kOctaveColours) / sizeof(kOctaveColours[0]);

// Pixels outside the canvas are dropped, so Line and Circle may run over the border without
// clipping first. RasterPixel takes the row before the column, hence y, x.
void Plot(Raster* canvas, int x, int y, const std::uint8_t bgr[3]) {
  if (x < 0 || y < 0 || x >= canvas->width || y >= canvas->height) return;
  std::uint8_t* p = RasterPixel(canvas, y, x);
  p[0] = bgr[0];
  p[1] = bgr[1];
  p[2] = bgr[2];
}

// Samples are spaced by the longer axis so that no gap appears: from (0, 0) to (10, 4) the length
// is 10, steps is 11 and 12 points are plotted, each less than a pixel apart on x. The added 1
// also keeps the division by steps valid when both ends coincide.
void Line(Raster* canvas, float x0, float y0, float x1, float y1, const std::uint8_t bgr[3]) {
  const float length = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
  const int steps = static_cast<int>(std::ceil(length)) + 1;
  for (int i = 0; i <= steps; ++i) {
    const float t = static_cast<float>(i) / steps;
    Plot(canvas, static_cast<int>(std::lround(x0 + t * (x1 - x0))),
         static_cast<int>(std::lround(y0 + t * (y1 - y0))), bgr);
  }
}

// Takes about 1.5 samples per pixel of circumference, so neighbours lie about two thirds of a
// pixel apart: radius 2 gives 18.85, rounded up to 19 steps. The loop stops short of steps because
// a full turn would repeat the first point.
void Circle(Raster* canvas, float cx, float cy, float radius, const std::uint8_t bgr[3]) {
  const int steps = std::max(12, static_cast<int>(std::ceil(2 * 3.14159265f * radius * 1.5f)));
  for (int i = 0; i < steps; ++i) {
    const double a = 2 * 3.14159265358979 * i / steps;
    Plot(canvas, static_cast<int>(std::lround(cx + radius * std::cos(a))),
         static_cast<int>(std::lround(cy + radius * std::sin(a))), bgr);
  }
}

// Octave of every feature ExtractFeatures returns for this image: the same
// scale space, points and orientations, walked in the same order.
std::vector<int> FeatureOctaves(const float* gray, int width, int height) {
  ScaleSpace space = BuildScaleSpace(gray, width, height, ExtractionSpaceParameters(width, height));
  const std::vector<InterestPoint> points =
      DetectInterestPoints(&space, kExtractionContrastThreshold, kExtractionEdgeRatio);
  std::vector<int> octaves;
  for (const InterestPoint& point : points) {
    float angles[kMaxOrientations];
    const int n = ComputeOrientations(&space, point, angles);
    // A point yields one feature per orientation, so its octave is appended n times: two angles
    // add two equal entries, none adds nothing.
    octaves.insert(octaves.end(), static_cast<std::size_t>(n), point.octave);
  }
  return octaves;
}

int Run(const std::string& inPath, const std::string& outPath) {
  // The job's reduction to the working picture.
  WorkingPicture picture;
  // This value goes into the output PNG unless PrepareWorkingPicture replaces it.
  std::int32_t resolution = 200;
  if (!PrepareWorkingPicture(inPath, &picture, &resolution)) {
    std::fprintf(stderr, "inspect: cannot read '%s'\n", inPath.c_str());
    return 1;
  }
  const std::int32_t nw = picture.size.width, nh = picture.size.height;
  // Preparation can succeed and still leave no raster, so this needs its own test before the
  // canvas is used.
  if (!picture.raster) {
    std::fprintf(stderr, "inspect: '%s' is too elongated for a working picture\n",
                 inPath.c_str());
    return 1;
  }

  const FeatureSet features = ExtractFeatures(picture.gray.get(), nw, nh);
  const int count = features.count;
  const std::vector<int> octaves = FeatureOctaves(picture.gray.get(), nw, nh);
  // The drawing loop pairs features[i] with octaves[i]. A different length means the second walk
  // no longer matches ExtractFeatures, and the colours would be wrong or the index out of range.
  if (static_cast<int>(octaves.size()) != count) {
    std::fprintf(stderr, "inspect: %d features but %zu orientations counted\n", count,
                 octaves.size());
    return 1;
  }

  // The marks go straight onto the working picture, which still owns the raster. Both extractions
  // are finished by now.
  Raster* canvas = picture.raster.get();
  for (int i = 0; i < count; ++i) {
    const Feature& f = features.features[i];
    // Counted from the first octave, so that one gets index 0; an offset of 9 is clamped to 7.
    const int colour = std::min(octaves[i] - kExtractionFirstOctave, kColourCount - 1);
    // Small features stay visible: scale 0.8 would give 1.6 and is raised to 2, while scale 3
    // gives 6. The line uses the same radius and so ends on the circle.
    const float radius = std::max(2.0f, 2 * f.scale);
    Circle(canvas, f.x, f.y, radius, kOctaveColours[colour]);
    Line(canvas, f.x, f.y, f.x + radius * std::cos(f.orientation),
         f.y + radius * std::sin(f.orientation), kOctaveColours[colour]);
  }
  if (!SavePngRaster(outPath, canvas, static_cast<std::uint32_t>(resolution))) {
    std::fprintf(stderr, "inspect: cannot write '%s'\n", outPath.c_str());
    return 1;
  }

  std::printf("%s: %d x %d, working size %d x %d (s = %f)\n", inPath.c_str(), picture.fullWidth,
              picture.fullHeight, nw, nh, picture.size.scale);
  std::printf("features: %d\n", count);
  const int octaveCount = ExtractionOctaveCount(nw, nh);
  // Octaves without features are listed too, with a count of 0.
  for (int o = kExtractionFirstOctave; o < kExtractionFirstOctave + octaveCount; ++o) {
    int n = 0;
    for (int octave : octaves) n += octave == o;
    const int colour = std::min(o - kExtractionFirstOctave, kColourCount - 1);
    std::printf("octave %2d: %5d features (colour b,g,r %d,%d,%d)\n", o, n,
                kOctaveColours[colour][0], kOctaveColours[colour][1], kOctaveColours[colour][2]);
  }
  return 0;
}

void Usage(std::FILE* out) { std::fputs("usage: inspect features IMAGE -o OUT.png\n", out); }

}  // namespace

// Returns 0 on success or help, 1 when the work fails and 2 on wrong usage. An empty path means
// not given yet, so a second plain argument is refused, while a repeated -o replaces the earlier
// output path.
int InspectFeatures(int argc, char** argv) {
  std::string inPath, outPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-o") == 0) {
      if (i + 1 >= argc) {
        Usage(stderr);
        return 2;
      }
      outPath = argv[++i];
    } else if (inPath.empty()) {
      inPath = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (inPath.empty() || outPath.empty()) {
    Usage(stderr);
    return 2;
  }
  try {
    return Run(inPath, outPath);
  } catch (const std::bad_alloc&) {
    std::fputs("Memory error\n", stderr);
    return 1;
  }
}
