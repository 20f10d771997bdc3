// Placing one matched point to a fraction of a full-size pixel: the gray
// neighbourhood of the point in one picture, turned and scaled by the
// pair's similarity, is found in a patch of the other picture cut around
// its feature. The patches are square blocks of full-size gray samples
// ((blue + green + red) / 3, rounded to a byte) that the job cuts while the
// full-size picture is in memory.
//
// Everything is plain arithmetic in a fixed order (no library function but
// the correctly rounded square root), so the result is the same on every
// machine and for any thread count.
#pragma once

#include <cstdint>

// The neighbourhood compared: (2 * kTemplateRadius + 1) pixels square.
constexpr int kTemplateRadius = 8;
// Beyond the template and the search, a patch keeps this margin for the
// gradients and the fractions of a pixel.
constexpr int kPatchMargin = 3;
// How far from the first patch's centre the point is searched, in whole
// pixels each way, at most.
constexpr int kMaxSearchRadius = 10;
// A patch is (2 * radius + 1) pixels square, radius at most this.
constexpr int kMaxPatchRadius = kTemplateRadius + kMaxSearchRadius + kPatchMargin;
// The smallest radius: the second patch must hold the template turned and
// scaled by up to 10 %.
constexpr int kMinPatchRadius = kTemplateRadius * 3 / 2 + 2;

// The radius of the patches of a picture whose features were found on a
// working picture `scale` times smaller: the search reaches two pixels
// beyond one working pixel each way, at most kMaxSearchRadius.
int PatchRadiusFor(float scale);

// One patch: (2 * radius + 1)^2 samples, rows top first, centred on the
// picture pixel (centreX, centreY). Only the rectangle [x0, x1] x [y0, y1]
// of patch pixels lies on the picture (all of it away from the edges).
struct PatchView {
  const std::uint8_t* samples;
  std::int32_t centreX;
  std::int32_t centreY;
  int radius;
  int x0, y0, x1, y1;
};

// The view of a patch of the given radius centred on (centreX, centreY) of
// a width x height picture.
PatchView ViewOf(const std::uint8_t* samples, std::int32_t centreX, std::int32_t centreY,
                 int radius, std::int32_t width, std::int32_t height);

// The linear part of a similarity from the second picture into the first:
// (x, y) goes to (a x + b y, -b x + a y), plus a translation not needed here.
struct SimilarityLinear {
  double a;
  double b;
};

struct PatchAlignment {
  bool found = false;
  // Where the first picture shows the point, in its full-size pixels.
  double x = 0.0;
  double y = 0.0;
  // Normalised correlation of the two neighbourhoods there, -1..1.
  double correlation = 0.0;
};

// Where the first picture shows what the second shows at (qx, qy). The
// second's neighbourhood of (qx, qy), mapped by `linear`, is looked for in
// the first patch within radius - kTemplateRadius - kPatchMargin pixels of
// its centre (best
// normalised correlation), then placed to a fraction of a pixel by
// Gauss-Newton steps on position, gain and offset. Not found when the
// neighbourhood leaves either patch or the picture, is flat or only an edge
// (no position along it), correlates poorly, peaks on the search border, or
// when the steps do not settle within a pixel and a half of the peak.
PatchAlignment AlignPatch(const PatchView& first, const PatchView& second, double qx, double qy,
                          const SimilarityLinear& linear);
