#include "features/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "features/rounded_maths.h"
#include "features/scale_space.h"

namespace {

// The 0.8 of the peak threshold is the single-precision 0.8 widened to double.
constexpr double kPeakFactor = 0.8f;

}  // namespace

void SmoothOrientationHistogram(float histogram[kOrientationBins]) {
  for (int pass = 0; pass < 6; ++pass) {
    float before[kOrientationBins];
    std::copy(histogram, histogram + kOrientationBins, before);
    for (int i = 0; i < kOrientationBins; ++i) {
      const float previous = before[(i + kOrientationBins - 1) % kOrientationBins];
      const float next = before[(i + 1) % kOrientationBins];
      histogram[i] = (previous + before[i] + next) / 3;
    }
  }
}

int PickOrientationPeaks(const float histogram[kOrientationBins], float angles[kMaxOrientations]) {
  float largest = histogram[0];
  for (int i = 1; i < kOrientationBins; ++i) largest = std::max(largest, histogram[i]);
  const double threshold = kPeakFactor * static_cast<double>(largest);
  int count = 0;
  for (int i = 0; i < kOrientationBins; ++i) {
    const float hi = histogram[i];
    const float hm = histogram[(i + kOrientationBins - 1) % kOrientationBins];
    const float hp = histogram[(i + 1) % kOrientationBins];
    if (hi > threshold && hi > hm && hi > hp) {
      // Vertex of the parabola through the three bins, in double precision
      // (the 0.5 constants are doubles); the angle is stored as a float.
      const double delta = -0.5 * (hp - hm) / (hp + hm - 2 * hi);
      const float theta =
          static_cast<float>(static_cast<double>(kFeatureTwoPi) * (i + delta + 0.5) / kOrientationBins);
      if (count == kMaxOrientations) break;
      angles[count++] = theta;
    }
  }
  return count;
}

int ComputeOrientations(ScaleSpace* space, InterestPoint point, float angles[kMaxOrientations]) {
  PointInOctave at;
  if (!LocateInOctave(*space, point, &at)) return 0;
  const int o = at.octave, w = at.width, h = at.height, xi = at.xi, yi = at.yi, s = at.level;
  const float x = at.x, y = at.y, sigma = at.sigma;
  // 1.5 sigma and 3 * that, each rounded to single precision.
  const float windowSigma = static_cast<float>(1.5 * sigma);
  const int radius = static_cast<int>(std::floor(3 * windowSigma));

  EnsureGradients(space, o);
  const float* field = GradientLevel(*space, s);
  float histogram[kOrientationBins] = {};
  const double radiusLimit = static_cast<double>(radius) * radius + 0.5;
  const float twoWindowSigmaSquared = 2 * windowSigma * windowSigma;
  const int yFirst = std::max(-radius, 1 - yi), yLast = std::min(radius, h - 2 - yi);
  const int xFirst = std::max(-radius, 1 - xi), xLast = std::min(radius, w - 2 - xi);
  for (int dy = yFirst; dy <= yLast; ++dy) {
    const float ey = static_cast<float>(yi + dy) - y;
    const float* row = field + 2 * static_cast<std::size_t>(yi + dy) * w;
    for (int dx = xFirst; dx <= xLast; ++dx) {
      const float ex = static_cast<float>(xi + dx) - x;
      const float r2 = ex * ex + ey * ey;
      if (!(r2 < radiusLimit)) continue;
      // Exponent in single precision, exponential in double, the weight
      // stored as a float (ExpAsFloat gives that float without the library
      // call).
      const float weight = ExpAsFloat(-r2 / twoWindowSigmaSquared);
      const float modulus = row[2 * (xi + dx)];
      const float angle = row[2 * (xi + dx) + 1];
      int bin = static_cast<int>(std::floor(angle * kOrientationBins / kFeatureTwoPi));
      // Angles below 2*pi never reach bin 36; kept in range all the same.
      if (bin >= kOrientationBins) bin -= kOrientationBins;
      if (bin < 0) bin = 0;
      histogram[bin] += modulus * weight;
    }
  }
  SmoothOrientationHistogram(histogram);
  return PickOrientationPeaks(histogram, angles);
}
