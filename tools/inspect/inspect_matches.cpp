// inspect matches A.png B.png -o OUT.png
//
// Both working pictures side by side (A left, B right), exactly as the job
// prepares them for feature extraction: every mutual match as a thin line,
// every inlier of the estimated similarity as a bold line with its end
// points marked. Prints the feature and match counts, the estimate's inlier
// count and both transforms.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "features/extract_features.h"
#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/working_picture.h"
#include "tools/inspect/inspect.h"

namespace {

// One source reduced to the working size, with its features at working-size
// positions.
struct MatchedPicture {
  WorkingPicture picture;
  // Passed by address to PrepareWorkingPicture. Run saves the output with the smaller value of the
  // two pictures.
  std::int32_t resolution = 200;
  FeatureSet features;
};

// False means the reason is already on stderr, so Run just returns 1. After true, raster is
// non-null and features are filled, which Run relies on without checking again.
bool Prepare(const std::string& path, MatchedPicture* out) {
  // The job's reduction to the working picture.
  if (!PrepareWorkingPicture(path, &out->picture, &out->resolution)) {
    std::fprintf(stderr, "inspect: cannot read '%s'\n", path.c_str());
    return false;
  }
  const WorkingSize& size = out->picture.size;
  // A successful preparation can still leave raster null, so this needs its own test before
  // SideBySide dereferences it.
  if (!out->picture.raster) {
    std::fprintf(stderr, "inspect: '%s' is too elongated for a working picture\n", path.c_str());
    return false;
  }
  out->features = ExtractFeatures(out->picture.gray.get(), size.width, size.height);
  std::printf("%s: %d x %d, working size %d x %d (s = %f), %d features\n", path.c_str(),
              out->picture.fullWidth, out->picture.fullHeight, size.width, size.height, size.scale,
              out->features.count);
  return true;
}

// Clips each pixel to the canvas, so callers need no bounds checks: a bold pen or a mark at a
// picture's edge may reach outside.
void Put(Raster* canvas, int x, int y, const std::uint8_t bgr[3]) {
  if (x < 0 || y < 0 || x >= canvas->width || y >= canvas->height) return;
  // RasterPixel takes the row first, then the column.
  std::uint8_t* p = RasterPixel(canvas, y, x);
  p[0] = bgr[0];
  p[1] = bgr[1];
  p[2] = bgr[2];
  p[3] = 0;
}

// Bresenham line; a bold line is a 2 x 2 pen.
void DrawLine(Raster* canvas, int x0, int y0, int x1, int y1, const std::uint8_t bgr[3],
              bool bold) {
  // dx is kept positive and dy negative, so one error term serves all directions. From (0,0) to
  // (3,1), dx = 3, dy = -1 and error starts at 2; the pixels are (0,0), (1,0), (2,1), (3,1).
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
  const int dy = y1 > y0 ? y0 - y1 : y1 - y0, sy = y0 < y1 ? 1 : -1;
  int error = dx + dy;
  for (;;) {
    if (bold) {
      for (int oy = 0; oy <= 1; ++oy)
        for (int ox = 0; ox <= 1; ++ox) Put(canvas, x0 + ox, y0 + oy, bgr);
    } else {
      Put(canvas, x0, y0, bgr);
    }
    // Tested after drawing, so the end point is included and a line of length zero still leaves a
    // dot.
    if (x0 == x1 && y0 == y1) break;
    // Both tests below must use this one value, taken before either changes error; when both pass,
    // the step is diagonal.
    const int e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

void DrawMark(Raster* canvas, int x, int y, const std::uint8_t bgr[3]) {
  // A ring: offsets (2,1) and (3,1), with squared distances 5 and 10, are drawn; (2,0) with 4 and
  // (3,2) with 13 are not. The open centre leaves the line's end visible.
  for (int oy = -3; oy <= 3; ++oy)
    for (int ox = -3; ox <= 3; ++ox)
      if (ox * ox + oy * oy <= 10 && ox * ox + oy * oy >= 5) Put(canvas, x + ox, y + oy, bgr);
}

void PrintTransform(const char* name, const AffineTransform& t) {
  std::printf("%s: a %.6f  b %.6f  c %.3f  d %.6f  e %.6f  f %.3f\n", name, t.a, t.b, t.c, t.d, t.e,
              t.f);
}

// The pairs that agree with the final estimate, by the rule of the
// estimator's refit: marked in inlier, counted in the result.
int MarkInliers(const MatchPair* pairs, int matches, const AffineTransform& forward,
                std::vector<bool>* inlier) {
  int inliers = 0;
  for (int k = 0; k < matches; ++k) {
    // Coordinates are floored for this test but rounded for drawing: 12.7 is tested as 12 and
    // drawn at 13.
    const IntPoint predicted = TransformPointInt(forward, FastFloor(pairs[k].first.x),
                                                 FastFloor(pairs[k].first.y));
    if (IsInlier(predicted.x, predicted.y, FastFloor(pairs[k].second.x),
                 FastFloor(pairs[k].second.y))) {
      (*inlier)[k] = true;
      ++inliers;
    }
  }
  return inliers;
}

// Left and right beside each other on white, their tops aligned.
UniqueRaster SideBySide(const Raster* left, const Raster* right) {
  // Pictures of 400 x 300 and 300 x 400 give a canvas of 700 x 400, white below the shorter one.
  UniqueRaster canvas(CreateRaster(left->width + right->width,
                                   left->height > right->height ? left->height : right->height));
  // Widened to size_t before multiplying, so the byte count is not computed in int.
  std::memset(canvas->pixels, 255, static_cast<std::size_t>(canvas->width) * canvas->height * 4);
  // Copied row by row because a canvas row is longer than a source row.
  for (int y = 0; y < left->height; ++y)
    std::memcpy(RasterPixel(canvas.get(), y, 0), RasterPixel(left, y, 0),
                static_cast<std::size_t>(left->width) * 4);
  for (int y = 0; y < right->height; ++y)
    std::memcpy(RasterPixel(canvas.get(), y, left->width), RasterPixel(right, y, 0),
                static_cast<std::size_t>(right->width) * 4);
  return canvas;
}

void Usage(std::FILE* out) { std::fputs("usage: inspect matches A.png B.png -o OUT.png\n", out); }

int Run(const std::string& pathA, const std::string& pathB, const std::string& outPath) {
  MatchedPicture a, b;
  if (!Prepare(pathA, &a) || !Prepare(pathB, &b)) return 1;

  MatchPair* rawPairs = nullptr;
  const int matches = MatchFeatures(a.features.features.get(), b.features.features.get(),
                                    a.features.count, b.features.count, &rawPairs);
  // Takes ownership at once, so the array is released on every way out, including a bad_alloc
  // thrown below.
  std::unique_ptr<MatchPair[]> pairs(rawPairs);
  AffineTransform backward, forward;
  // Both start as identities, so they hold defined values for printing even if no estimate is
  // found.
  SetIdentity(&backward);
  SetIdentity(&forward);
  const int estimate = EstimateTransform(pairs.get(), matches, &backward, &forward);

  std::vector<bool> inlier(static_cast<std::size_t>(matches), false);
  // Without a positive estimate nothing is marked, and only thin lines are drawn.
  const int inliers = estimate > 0 ? MarkInliers(pairs.get(), matches, forward, &inlier) : 0;

  const Raster* left = a.picture.raster.get();
  const Raster* right = b.picture.raster.get();
  UniqueRaster canvas = SideBySide(left, right);

  // Colours in the Raster's blue, green, red order.
  const std::uint8_t thin[3] = {40, 40, 255};   // red
  const std::uint8_t bold[3] = {40, 230, 40};   // green
  const std::uint8_t mark[3] = {255, 255, 0};   // cyan
  // Moves B's points into the right half: with A 400 wide, x = 10.6 in B is drawn at 411.
  const int offset = left->width;
  auto endpoints = [&](int k, int* x0, int* y0, int* x1, int* y1) {
    *x0 = FastFloor(pairs[k].first.x + 0.5f);
    *y0 = FastFloor(pairs[k].first.y + 0.5f);
    *x1 = FastFloor(pairs[k].second.x + 0.5f) + offset;
    *y1 = FastFloor(pairs[k].second.y + 0.5f);
  };
  for (int k = 0; k < matches; ++k) {
    int x0, y0, x1, y1;
    endpoints(k, &x0, &y0, &x1, &y1);
    DrawLine(canvas.get(), x0, y0, x1, y1, thin, false);
  }
  // A second pass, so that no thin line crosses over a bold one.
  for (int k = 0; k < matches; ++k) {
    if (!inlier[k]) continue;
    int x0, y0, x1, y1;
    endpoints(k, &x0, &y0, &x1, &y1);
    DrawLine(canvas.get(), x0, y0, x1, y1, bold, true);
    DrawMark(canvas.get(), x0, y0, mark);
    DrawMark(canvas.get(), x1, y1, mark);
  }

  std::printf("matches: %d\n", matches);
  if (estimate < 0)
    std::printf("estimate: none (-1); the transforms below carry no meaning\n");
  else
    std::printf("estimate: %d inliers in the best trial, %d pairs agree with the refit\n",
                estimate, inliers);
  PrintTransform("forward (A to B)", forward);
  PrintTransform("backward (B to A)", backward);

  const std::int32_t resolution = a.resolution < b.resolution ? a.resolution : b.resolution;
  if (!SavePngRaster(outPath, canvas.get(), static_cast<std::uint32_t>(resolution))) {
    std::fprintf(stderr, "inspect: cannot write '%s'\n", outPath.c_str());
    return 1;
  }
  std::printf("wrote %s\n", outPath.c_str());
  return 0;
}

}  // namespace

// Returns 0 on success or help, 1 when the run fails, 2 on wrong usage. The first input is A,
// drawn on the left.
int InspectMatches(int argc, char** argv) {
  // argv[0] is "matches".
  std::vector<std::string> inputs;
  std::string outPath;
  for (int i = 1; i < argc; ++i) {
    // A last "-o" without a value counts as an input: "A.png -o" gives two inputs but an empty
    // outPath, so the usage is shown.
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      outPath = argv[++i];
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else {
      inputs.push_back(argv[i]);
    }
  }
  if (inputs.size() != 2 || outPath.empty()) {
    Usage(stderr);
    return 2;
  }
  try {
    return Run(inputs[0], inputs[1], outPath);
  } catch (const std::bad_alloc&) {
    std::fputs("Memory error\n", stderr);
    return 1;
  }
}
