#include "geometry/patch_alignment.h"

#include <cmath>

#include "geometry/similarity_adjustment.h"

namespace {

constexpr int kTemplateSide = 2 * kTemplateRadius + 1;
constexpr int kTemplateSamples = kTemplateSide * kTemplateSide;

// A neighbourhood whose samples vary less than this (variance per sample,
// in squared units of blue + green + red) is flat: two gray levels.
constexpr double kMinVariance = 36.0;
// The weaker direction of the gradients must carry this much (smaller
// eigenvalue of the gradient tensor per sample, squared units per pixel):
// along a straight edge a position has no meaning.
constexpr double kMinGradientEnergy = 4.0;
// Correlation the whole-pixel peak must reach.
constexpr double kMinCorrelation = 0.75;
// Sub-pixel steps: at most this many, settled when a step moves less than
// kSettled pixels each way, and never more than kMaxDrift from the peak.
constexpr int kMaxSteps = 10;
constexpr double kSettled = 0.005;
constexpr double kMaxDrift = 1.5;

// Bilinear sample at patch position (px, py), pixel centres at integers.
// False outside the patch or next to a pixel outside the picture.
bool Sample(const std::uint16_t* patch, double px, double py, double* value) {
  if (!(px >= 0.0 && py >= 0.0 && px < kPatchSide - 1 && py < kPatchSide - 1)) return false;
  const int ix = static_cast<int>(px), iy = static_cast<int>(py);
  const double fx = px - ix, fy = py - iy;
  const std::uint16_t* p = patch + iy * kPatchSide + ix;
  const std::uint16_t s00 = p[0], s10 = p[1], s01 = p[kPatchSide], s11 = p[kPatchSide + 1];
  if (s00 == kOutsidePicture || s10 == kOutsidePicture || s01 == kOutsidePicture ||
      s11 == kOutsidePicture)
    return false;
  const double top = s00 + fx * (s10 - s00);
  const double bottom = s01 + fx * (s11 - s01);
  *value = top + fy * (bottom - top);
  return true;
}

// The second picture's neighbourhood of (qx, qy) in the first picture's
// orientation and scale: cell (u, v) shows the second picture at
// (qx, qy) + L^-1 (u, v). False when it leaves the patch or the picture.
bool CutTemplate(const PatchView& second, double qx, double qy, const SimilarityLinear& linear,
                 double* cells) {
  const double a = linear.a, b = linear.b;
  const double k = 1.0 / (a * a + b * b);
  const double originX = qx - (second.centreX - kPatchRadius);
  const double originY = qy - (second.centreY - kPatchRadius);
  for (int v = -kTemplateRadius; v <= kTemplateRadius; ++v)
    for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u) {
      const double px = originX + k * (a * u - b * v);
      const double py = originY + k * (b * u + a * v);
      if (!Sample(second.samples, px, py, cells++)) return false;
    }
  return true;
}

// Correlation of the zero-mean template with the first patch's window
// centred on patch pixel (kPatchRadius + dx, kPatchRadius + dy); -2 when the
// window touches a pixel outside the picture.
double WindowCorrelation(const std::uint16_t* patch, int dx, int dy, const double* centred,
                         double templateEnergy) {
  const std::uint16_t* row = patch + (kPatchRadius + dy - kTemplateRadius) * kPatchSide +
                             (kPatchRadius + dx - kTemplateRadius);
  std::int64_t sum = 0, squares = 0;
  double product = 0.0;
  for (int v = 0; v < kTemplateSide; ++v, row += kPatchSide)
    for (int u = 0; u < kTemplateSide; ++u) {
      const std::uint16_t w = row[u];
      if (w == kOutsidePicture) return -2.0;
      sum += w;
      squares += static_cast<std::int64_t>(w) * w;
      product += centred[v * kTemplateSide + u] * w;
    }
  const double variance =
      static_cast<double>(squares) - static_cast<double>(sum) * sum / kTemplateSamples;
  if (!(variance > 0.0)) return -1.0;
  return product / std::sqrt(templateEnergy * variance);
}

}  // namespace

PatchAlignment AlignPatch(const PatchView& first, const PatchView& second, double qx, double qy,
                          const SimilarityLinear& linear) {
  PatchAlignment out;
  double cells[kTemplateSamples];
  if (!CutTemplate(second, qx, qy, linear, cells)) return out;

  double mean = 0.0;
  for (double c : cells) mean += c;
  mean /= kTemplateSamples;
  double centred[kTemplateSamples];
  double energy = 0.0;
  for (int k = 0; k < kTemplateSamples; ++k) {
    centred[k] = cells[k] - mean;
    energy += centred[k] * centred[k];
  }
  if (energy < kMinVariance * kTemplateSamples) return out;

  // Whole pixels: the best correlation, the first in scan order among
  // equals.
  int peakX = 0, peakY = 0;
  double best = -2.0;
  for (int dy = -kSearchRadius; dy <= kSearchRadius; ++dy)
    for (int dx = -kSearchRadius; dx <= kSearchRadius; ++dx) {
      const double c = WindowCorrelation(first.samples, dx, dy, centred, energy);
      if (c > best) {
        best = c;
        peakX = dx;
        peakY = dy;
      }
    }
  if (best < kMinCorrelation || peakX == -kSearchRadius || peakX == kSearchRadius ||
      peakY == -kSearchRadius || peakY == kSearchRadius)
    return out;

  // Fractions: Gauss-Newton on (position, gain, offset) of
  // first(centre + position + (u, v)) = gain * template(u, v) + offset,
  // starting from the peak and the regression of the window on the
  // template there.
  double dx = peakX, dy = peakY;
  double gain = 0.0, offset = 0.0;
  {
    double sum = 0.0, product = 0.0;
    for (int v = -kTemplateRadius, k = 0; v <= kTemplateRadius; ++v)
      for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u, ++k) {
        const double w = first.samples[(kPatchRadius + peakY + v) * kPatchSide + kPatchRadius +
                                       peakX + u];
        sum += w;
        product += centred[k] * w;
      }
    gain = product / energy;
    offset = sum / kTemplateSamples - gain * mean;
  }
  bool settled = false;
  double correlationTop = 0.0, windowSum = 0.0, windowSquares = 0.0;
  for (int step = 0; step < kMaxSteps && !settled; ++step) {
    double h[16] = {};
    double e[4] = {};
    double gxx = 0.0, gxy = 0.0, gyy = 0.0;
    correlationTop = windowSum = windowSquares = 0.0;
    for (int v = -kTemplateRadius, k = 0; v <= kTemplateRadius; ++v)
      for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u, ++k) {
        const double px = kPatchRadius + dx + u, py = kPatchRadius + dy + v;
        double value, left, right, up, down;
        if (!Sample(first.samples, px, py, &value) || !Sample(first.samples, px - 1, py, &left) ||
            !Sample(first.samples, px + 1, py, &right) ||
            !Sample(first.samples, px, py - 1, &up) || !Sample(first.samples, px, py + 1, &down))
          return out;
        const double gx = 0.5 * (right - left), gy = 0.5 * (down - up);
        const double t = cells[k];
        const double residual = value - gain * t - offset;
        const double jacobian[4] = {gx, gy, -t, -1.0};
        for (int r = 0; r < 4; ++r) {
          for (int c = 0; c < 4; ++c) h[r * 4 + c] += jacobian[r] * jacobian[c];
          e[r] -= jacobian[r] * residual;
        }
        gxx += gx * gx;
        gxy += gx * gy;
        gyy += gy * gy;
        correlationTop += centred[k] * value;
        windowSum += value;
        windowSquares += value * value;
      }
    if (step == 0) {
      const double half = 0.5 * (gxx + gyy), spread = 0.5 * (gxx - gyy);
      const double weaker = half - std::sqrt(spread * spread + gxy * gxy);
      if (weaker < kMinGradientEnergy * kTemplateSamples) return out;
    }
    if (!SolveNormalEquations(h, e, 4)) return out;
    dx += e[0];
    dy += e[1];
    gain += e[2];
    offset += e[3];
    if (std::fabs(dx - peakX) > kMaxDrift || std::fabs(dy - peakY) > kMaxDrift) return out;
    settled = std::fabs(e[0]) < kSettled && std::fabs(e[1]) < kSettled;
  }
  if (!settled) return out;

  const double variance = windowSquares - windowSum * windowSum / kTemplateSamples;
  out.correlation = variance > 0.0 ? correlationTop / std::sqrt(energy * variance) : 0.0;
  if (out.correlation < kMinCorrelation) return out;
  out.found = true;
  out.x = first.centreX + dx;
  out.y = first.centreY + dy;
  return out;
}
