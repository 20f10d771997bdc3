// Placing one matched point to a fraction of a full-size pixel: the gray
// neighbourhood of the point in one picture, turned and scaled by the
// pair's similarity, is found in a patch of the other picture cut around
// its feature. The patches are square blocks of full-size gray samples
// (blue + green + red, 0..765, exact integers) that the job cuts while the
// full-size picture is in memory.
//
// Everything is plain arithmetic in a fixed order (no library function but
// the correctly rounded square root), so the result is the same on every
// machine and for any thread count.
#pragma once

#include <cstdint>

// Patches are (2 * kPatchRadius + 1) pixels square around a centre pixel.
constexpr int kPatchRadius = 20;
constexpr int kPatchSide = 2 * kPatchRadius + 1;
constexpr int kPatchSamples = kPatchSide * kPatchSide;
// The sample of a patch pixel that lies outside its picture.
constexpr std::uint16_t kOutsidePicture = 0xFFFF;

// The neighbourhood compared: (2 * kTemplateRadius + 1) pixels square.
constexpr int kTemplateRadius = 9;
// How far from the first patch's centre the point is searched, in whole
// pixels each way, before it is placed to a fraction of a pixel.
constexpr int kSearchRadius = 8;

// One patch: kPatchSamples samples, rows top first, centred on the picture
// pixel (centreX, centreY).
struct PatchView {
  const std::uint16_t* samples;
  std::int32_t centreX;
  std::int32_t centreY;
};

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
// the first patch within kSearchRadius pixels of its centre (best
// normalised correlation), then placed to a fraction of a pixel by
// Gauss-Newton steps on position, gain and offset. Not found when the
// neighbourhood leaves either patch or the picture, is flat or only an edge
// (no position along it), correlates poorly, peaks on the search border, or
// when the steps do not settle within a pixel and a half of the peak.
PatchAlignment AlignPatch(const PatchView& first, const PatchView& second, double qx, double qy,
                          const SimilarityLinear& linear);
