#include "features/descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "features/rounded_maths.h"
#include "features/scale_space.h"

namespace {

constexpr float kNormGuard = 1.19209e-7f;
constexpr float kClamp = 0.2f;

void NormalizeOnce(float values[kDescriptorLength]) {
  float squares = 0.0f;
  for (int i = 0; i < kDescriptorLength; ++i) squares += values[i] * values[i];
  const float divisor = std::sqrt(squares) + kNormGuard;
  for (int i = 0; i < kDescriptorLength; ++i) values[i] /= divisor;
}

// Narrows [*first, *last] (offsets dx from xi) on the row at ey to a span
// that holds every sample with |u| and |v| up to 2.5 cells, with a margin of
// two samples and a little more in u and v for rounding. Only a superset:
// the exact test on the rounded u and v still decides each sample.
void GridSpan(float ct, float st, float ey, float x, int xi, float cell, int* first, int* last) {
  const double reach = 2.5 * cell + 1e-3 * cell;
  double lo = -1e300, hi = 1e300;
  // u * cell = ct * ex + st * ey, v * cell = -st * ex + ct * ey.
  const double slopes[2] = {ct, -st};
  const double offsets[2] = {static_cast<double>(st) * ey, static_cast<double>(ct) * ey};
  for (int i = 0; i < 2; ++i) {
    if (std::fabs(slopes[i]) < 0.05) continue;  // nearly constant along the row
    double a = (-reach - offsets[i]) / slopes[i], b = (reach - offsets[i]) / slopes[i];
    if (a > b) std::swap(a, b);
    lo = std::max(lo, a);
    hi = std::min(hi, b);
  }
  // ex = (xi + dx) - x.
  const double dxLo = lo + x - xi - 2.0, dxHi = hi + x - xi + 2.0;
  if (dxLo > *first) *first = dxLo > *last + 1.0 ? *last + 1 : static_cast<int>(std::ceil(dxLo));
  if (dxHi < *last) *last = dxHi < *first - 1.0 ? *first - 1 : static_cast<int>(std::floor(dxHi));
}

// floor(value) for a value well inside the int range: the truncation, one
// lower for a negative value with a fraction. Exact, as floor is.
inline int FloorToInt(double value) {
  const int t = static_cast<int>(value);
  return static_cast<double>(t) > value ? t - 1 : t;
}
inline int FloorToInt(float value) {
  const int t = static_cast<int>(value);
  return static_cast<float>(t) > value ? t - 1 : t;
}

}  // namespace

void NormalizeDescriptor(float values[kDescriptorLength]) {
  NormalizeOnce(values);
  for (int i = 0; i < kDescriptorLength; ++i)
    if (values[i] > kClamp) values[i] = kClamp;
  NormalizeOnce(values);
}

void EncodeDescriptor(const float values[kDescriptorLength], std::int32_t out[kDescriptorLength]) {
  for (int i = 0; i < kDescriptorLength; ++i)
    out[i] = static_cast<std::int32_t>(values[i] * 512.0);
}

void ComputeDescriptor(ScaleSpace* space, InterestPoint point, float theta,
                       float values[kDescriptorLength]) {
  PointInOctave at;
  if (!LocateInOctave(*space, point, &at)) return;
  const int o = at.octave, w = at.width, h = at.height, xi = at.xi, yi = at.yi, s = at.level;
  const float x = at.x, y = at.y, sigma = at.sigma;
  // Sine and cosine in double precision, stored as floats.
  const float st = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float ct = static_cast<float>(std::cos(static_cast<double>(theta)));
  const float cell = 3 * sigma;
  const int radius = static_cast<int>(std::floor(std::sqrt(2.0) * cell * (4 + 1) / 2 + 0.5));

  EnsureGradients(space, o);
  const float* field = GradientLevel(*space, s);
  std::fill(values, values + kDescriptorLength, 0.0f);
  const int yFirst = std::max(-radius, 1 - yi), yLast = std::min(radius, h - 2 - yi);
  const int xFirst = std::max(-radius, 1 - xi), xLast = std::min(radius, w - 2 - xi);
  for (int dy = yFirst; dy <= yLast; ++dy) {
    const float ey = static_cast<float>(yi + dy) - y;
    const float* row = field + 2 * static_cast<std::size_t>(yi + dy) * w;
    int rowFirst = xFirst, rowLast = xLast;
    GridSpan(ct, st, ey, x, xi, cell, &rowFirst, &rowLast);
    for (int dx = rowFirst; dx <= rowLast; ++dx) {
      const float ex = static_cast<float>(xi + dx) - x;
      const float u = (ct * ex + st * ey) / cell;
      const float v = (-st * ex + ct * ey) / cell;
      // A sample contributes only when a cell of the 4 x 4 grid lies within
      // one cell of it (u and v in [-2.5, 2.5)); the others would add
      // nothing, so they are passed over. (u - 0.5 >= -3 in double
      // precision is u >= -2.5: the subtraction is exact but for a u so
      // small that both sides hold, and likewise for the other limits.)
      if (!(u >= -2.5f && u < 2.5f && v >= -2.5f && v < 2.5f)) continue;
      const float modulus = row[2 * (xi + dx)];
      const float angle = row[2 * (xi + dx) + 1];
      // The point's orientation minus the gradient angle, in [0, 2*pi).
      float t = RemainderOfTwoPi(theta - angle);
      if (t < 0) t += kFeatureTwoPi;
      const float nt = 8 * t / kFeatureTwoPi;
      // Exponent in single precision, exponential in double, stored as a
      // float (ExpAsFloat gives that float without the library call).
      const float g = ExpAsFloat(-(u * u + v * v) / 8);
      // u - 0.5 in double precision, nt in single; u and v lie in
      // [-2.5, 2.5) here and nt in [0, 8].
      const int bu = FloorToInt(u - 0.5);
      const int bv = FloorToInt(v - 0.5);
      const int bt = FloorToInt(nt);
      const float fu = static_cast<float>(u - (bu + 0.5));
      const float fv = static_cast<float>(v - (bv + 0.5));
      const float ft = nt - static_cast<float>(bt);
      const float strength = g * modulus;
      for (int du = 0; du <= 1; ++du) {
        const int cu = bu + du;
        if (cu < -2 || cu >= 2) continue;
        const float wu = std::fabs(1 - du - fu);
        for (int dv = 0; dv <= 1; ++dv) {
          const int cv = bv + dv;
          if (cv < -2 || cv >= 2) continue;
          const float wv = std::fabs(1 - dv - fv);
          for (int dt = 0; dt <= 1; ++dt) {
            const float wt = std::fabs(1 - dt - ft);
            // A relative angle rounded up to 2*pi lands in bin 8, which is
            // bin 0. bt + dt is 0 ... 9, never negative (t >= 0), so the
            // remainder is taken unsigned.
            const int bin = static_cast<int>(static_cast<unsigned>(bt + dt) % 8u);
            values[(cv + 2) * 32 + (cu + 2) * 8 + bin] += strength * wu * wv * wt;
          }
        }
      }
    }
  }
  NormalizeDescriptor(values);
}
