#include "geometry/patch_alignment.h"

#include <cmath>

#include "geometry/similarity_adjustment.h"

namespace {

constexpr int kTemplateSide = 2 * kTemplateRadius + 1;
constexpr int kTemplateSamples = kTemplateSide * kTemplateSide;

// A neighbourhood whose samples vary less than this (variance per sample,
// in squared gray levels) is flat: a deviation of two gray levels.
constexpr double kMinVariance = 4.0;
// The weaker direction of the gradients must carry this much (smaller
// eigenvalue of the gradient tensor per sample, squared gray levels per
// pixel): along a straight edge a position has no meaning.
constexpr double kMinGradientEnergy = 0.45;
// Correlation the whole-pixel peak must reach.
constexpr double kMinCorrelation = 0.75;
// Sub-pixel steps: at most this many, settled when a step moves less than
// kSettled pixels each way, and never more than kMaxDrift from the peak.
constexpr int kMaxSteps = 10;
constexpr double kSettled = 0.005;
constexpr double kMaxDrift = 1.5;

int Side(const PatchView& p) { return 2 * p.radius + 1; }

// Bilinear sample at patch position (px, py), pixel centres at integers.
// False unless all four pixels lie on the picture's part of the patch.
bool Sample(const PatchView& patch, double px, double py, double* value) {
  if (!(px >= patch.x0 && py >= patch.y0 && px < patch.x1 && py < patch.y1)) return false;
  const int ix = static_cast<int>(px), iy = static_cast<int>(py);
  const double fx = px - ix, fy = py - iy;
  const int side = Side(patch);
  const std::uint8_t* p = patch.samples + iy * side + ix;
  const double s00 = p[0], s10 = p[1], s01 = p[side], s11 = p[side + 1];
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
  const double originX = qx - (second.centreX - second.radius);
  const double originY = qy - (second.centreY - second.radius);
  for (int v = -kTemplateRadius; v <= kTemplateRadius; ++v)
    for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u) {
      const double px = originX + k * (a * u - b * v);
      const double py = originY + k * (b * u + a * v);
      if (!Sample(second, px, py, cells++)) return false;
    }
  return true;
}

// Correlation of the zero-mean template with the first patch's window
// centred on patch pixel (radius + dx, radius + dy); -2 when the window
// leaves the picture.
double WindowCorrelation(const PatchView& patch, int dx, int dy, const double* centred,
                         double templateEnergy) {
  const int left = patch.radius + dx - kTemplateRadius, top = patch.radius + dy - kTemplateRadius;
  if (left < patch.x0 || top < patch.y0 || left + kTemplateSide - 1 > patch.x1 ||
      top + kTemplateSide - 1 > patch.y1)
    return -2.0;
  const int side = Side(patch);
  const std::uint8_t* row = patch.samples + top * side + left;
  std::int64_t sum = 0, squares = 0;
  double product = 0.0;
  for (int v = 0; v < kTemplateSide; ++v, row += side)
    for (int u = 0; u < kTemplateSide; ++u) {
      const std::uint8_t w = row[u];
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

int PatchRadiusFor(float scale) {
  int whole = static_cast<int>(scale);
  if (whole < scale) ++whole;
  const int search = whole + 2 < kMaxSearchRadius ? whole + 2 : kMaxSearchRadius;
  const int radius = kTemplateRadius + search + kPatchMargin;
  return radius > kMinPatchRadius ? radius : kMinPatchRadius;
}

PatchView ViewOf(const std::uint8_t* samples, std::int32_t centreX, std::int32_t centreY,
                 int radius, std::int32_t width, std::int32_t height) {
  PatchView view{samples, centreX, centreY, radius, 0, 0, 2 * radius, 2 * radius};
  // Patch pixel (u, v) is picture pixel (centreX - radius + u, centreY - radius + v).
  const std::int64_t left = static_cast<std::int64_t>(centreX) - radius;
  const std::int64_t top = static_cast<std::int64_t>(centreY) - radius;
  if (left < 0) view.x0 = static_cast<int>(-left);
  if (top < 0) view.y0 = static_cast<int>(-top);
  if (left + 2 * radius > width - 1) view.x1 = static_cast<int>(width - 1 - left);
  if (top + 2 * radius > height - 1) view.y1 = static_cast<int>(height - 1 - top);
  return view;
}

namespace {

// The second picture's neighbourhood of the point, and its samples less
// their mean with the sum of their squares.
struct Template {
  double cells[kTemplateSamples];
  double centred[kTemplateSamples];
  double mean = 0.0;
  double energy = 0.0;
};

// False when the neighbourhood leaves the second patch or is flat.
bool MakeTemplate(const PatchView& second, double qx, double qy, const SimilarityLinear& linear,
                  Template* t) {
  if (!CutTemplate(second, qx, qy, linear, t->cells)) return false;
  double mean = 0.0;
  for (double c : t->cells) mean += c;
  mean /= kTemplateSamples;
  double energy = 0.0;
  for (int k = 0; k < kTemplateSamples; ++k) {
    t->centred[k] = t->cells[k] - mean;
    energy += t->centred[k] * t->centred[k];
  }
  t->mean = mean;
  t->energy = energy;
  return energy >= kMinVariance * kTemplateSamples;
}

// Whole pixels: the best correlation within the first patch's search, the
// first in scan order among equals. False when it is poor or on the
// search's border (the point may lie beyond).
bool WholePixelPeak(const PatchView& first, const Template& t, int* peakX, int* peakY) {
  const int search = first.radius - kTemplateRadius - kPatchMargin;
  if (search < 1) return false;
  double best = -2.0;
  for (int dy = -search; dy <= search; ++dy)
    for (int dx = -search; dx <= search; ++dx) {
      const double c = WindowCorrelation(first, dx, dy, t.centred, t.energy);
      if (c > best) {
        best = c;
        *peakX = dx;
        *peakY = dy;
      }
    }
  return best >= kMinCorrelation && *peakX != -search && *peakX != search && *peakY != -search &&
         *peakY != search;
}

// The fractions: Gauss-Newton on (position, gain, offset) of
// first(centre + position + (u, v)) = gain * template(u, v) + offset,
// starting from the peak and the regression of the window on the template
// there. False when the position has no meaning (a straight edge), the
// steps leave the patch, drift from the peak or do not settle; else the
// position (*dx, *dy) and the correlation there.
bool SubPixelSteps(const PatchView& first, const Template& t, int peakX, int peakY, double* dx,
                   double* dy, double* correlation) {
  *dx = peakX;
  *dy = peakY;
  double gain = 0.0, offset = 0.0;
  const int side = Side(first);
  {
    double sum = 0.0, product = 0.0;
    for (int v = -kTemplateRadius, k = 0; v <= kTemplateRadius; ++v)
      for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u, ++k) {
        const double w =
            first.samples[(first.radius + peakY + v) * side + first.radius + peakX + u];
        sum += w;
        product += t.centred[k] * w;
      }
    gain = product / t.energy;
    offset = sum / kTemplateSamples - gain * t.mean;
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
        const double px = first.radius + *dx + u, py = first.radius + *dy + v;
        double value, left, right, up, down;
        if (!Sample(first, px, py, &value) || !Sample(first, px - 1, py, &left) ||
            !Sample(first, px + 1, py, &right) || !Sample(first, px, py - 1, &up) ||
            !Sample(first, px, py + 1, &down))
          return false;
        const double gx = 0.5 * (right - left), gy = 0.5 * (down - up);
        const double cell = t.cells[k];
        const double residual = value - gain * cell - offset;
        const double jacobian[4] = {gx, gy, -cell, -1.0};
        for (int r = 0; r < 4; ++r) {
          for (int c = 0; c < 4; ++c) h[r * 4 + c] += jacobian[r] * jacobian[c];
          e[r] -= jacobian[r] * residual;
        }
        gxx += gx * gx;
        gxy += gx * gy;
        gyy += gy * gy;
        correlationTop += t.centred[k] * value;
        windowSum += value;
        windowSquares += value * value;
      }
    if (step == 0) {
      const double half = 0.5 * (gxx + gyy), spread = 0.5 * (gxx - gyy);
      const double weaker = half - std::sqrt(spread * spread + gxy * gxy);
      if (weaker < kMinGradientEnergy * kTemplateSamples) return false;
    }
    if (!SolveNormalEquations(h, e, 4)) return false;
    *dx += e[0];
    *dy += e[1];
    gain += e[2];
    offset += e[3];
    if (std::fabs(*dx - peakX) > kMaxDrift || std::fabs(*dy - peakY) > kMaxDrift) return false;
    settled = std::fabs(e[0]) < kSettled && std::fabs(e[1]) < kSettled;
  }
  const double variance = windowSquares - windowSum * windowSum / kTemplateSamples;
  *correlation = variance > 0.0 ? correlationTop / std::sqrt(t.energy * variance) : 0.0;
  return settled;
}

}  // namespace

PatchAlignment AlignPatch(const PatchView& first, const PatchView& second, double qx, double qy,
                          const SimilarityLinear& linear) {
  PatchAlignment out;
  Template t;
  int peakX = 0, peakY = 0;
  double dx = 0.0, dy = 0.0, correlation = 0.0;
  if (!MakeTemplate(second, qx, qy, linear, &t) || !WholePixelPeak(first, t, &peakX, &peakY) ||
      !SubPixelSteps(first, t, peakX, peakY, &dx, &dy, &correlation) ||
      correlation < kMinCorrelation)
    return out;
  out.found = true;
  out.x = first.centreX + dx;
  out.y = first.centreY + dy;
  out.correlation = correlation;
  return out;
}
