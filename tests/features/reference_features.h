// A plain, unoptimised second implementation of feature extraction, written
// step by step in the order the computation is defined, for bit-for-bit
// comparison with the fast library code. Only the test executable uses it.
//
// What the comparison catches: a fault in carrying the definition over into
// the fast code (a wrong bound, index, sign, order of summation or rounding)
// and an optimisation that changes a result (blocked convolution, samples
// passed over, reordered loops, a compiler that drops a rounding), on the
// pictures the test feeds both. What it cannot catch: a misreading of the
// design itself, since both implementations were written from the same
// description by the same team and would share it; a choice the definition
// leaves open, where this file follows the library's reading on purpose
// (marked below); and a fault in what both take as given: the input
// pictures and the C library's mathematical functions. The working-picture
// preparation and everything after extraction lie outside it.
//
// Rounding rules followed throughout: single-precision operands give a
// single-precision result; a decimal constant such as 0.5 or 0.8 is a double
// (so an expression with it is evaluated in double and rounded when stored
// into a float); the mathematical functions exp, sin, cos, atan2, log are
// the double-precision ones, their results rounded where a float stores them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace featref {

constexpr float kTwoPi = 6.2831855f;

// ---------------------------------------------------------------------------
// Scale space

struct Point {
  // row, column and level are grid indices within the point's own octave, while the positions and
  // scale are in input pixels. In octave -1, column 101 without an offset gives columnPosition
  // 50.5.
  int row;
  int column;
  int level;
  float rowPosition;
  float columnPosition;
  float refinedLevel;
  float scale;
  int octave;
};

struct Space {
  std::vector<Point> points;
  float inputSigma = 0;
  float baseSigma = 0;
  int octaveCount = 0;
  int levelsPerOctave = 0;
  int firstOctave = 0;
  int firstLevel = 0;
  int lastLevel = 0;
  int width = 0;
  int height = 0;
  // Working memory with three uses in turn: the intermediate picture of smoothing and upsampling,
  // the level differences of one octave, and the gradients of one octave. scratchHoldsGradients
  // and gradientOctave tell whether gradients are there and for which octave.
  std::vector<float> scratch;
  bool scratchHoldsGradients = false;
  int gradientOctave = 0;
  std::vector<float> octaves[32];
};

// Negative octaves are enlarged, positive ones shrunk with rounding down: a width of 97 becomes
// 194 in octave -1 and 48 in octave 1.
inline int OctaveW(const Space& s, int o) { return o < 0 ? s.width << -o : s.width >> o; }
inline int OctaveH(const Space& s, int o) { return o < 0 ? s.height << -o : s.height >> o; }

inline float* Level(Space& s, int o, int level) {
  const int w = OctaveW(s, o), h = OctaveH(s, o);
  return s.octaves[o - s.firstOctave].data() + static_cast<size_t>(level - s.firstLevel) * w * h;
}

// Each filtered row is written as a column, so a second call with width and height swapped filters
// the columns and turns the picture back. input and output must not overlap, since samples are
// still read after the first is written.
inline void ConvolveRowsTransposed(float* output, const float* input, const float* g, int rowLength,
                                   int rowCount, int W) {
  for (int r = 0; r < rowCount; ++r) {
    for (int x = 0; x < rowLength; ++x) {
      float acc = 0.0f;
      for (int i = 0; i <= 2 * W; ++i) {
        int c = x - W + i;
        if (c < 0) c = 0;
        if (c > rowLength - 1) c = rowLength - 1;
        acc = acc + g[i] * input[static_cast<size_t>(r) * rowLength + c];
      }
      output[static_cast<size_t>(x) * rowCount + r] = acc;
    }
  }
}

// The kernel reaches four sigma to either side, rounded up: sigma 2.77 gives 11.08 and so W = 12,
// 25 weights. Halving W until 2 * W + 1 is at most 1024 keeps the weights within the array in
// SmoothGaussian.
inline int KernelHalfWidth(float sigma) {
  const float four = 4 * sigma;  // single precision
  int W = static_cast<int>(std::ceil(four));
  while (2 * W + 1 > 1024) W >>= 1;
  return W;
}

// source and destination may be the same level, because the first pass writes only to scratch and
// has read the whole source before the second begins. scratch needs room for w * h samples.
inline void SmoothGaussian(float* destination, const float* source, int w, int h, float sigma,
                           float* scratch) {
  float g[1024];
  const int W = KernelHalfWidth(sigma);
  float sum = 0.0f;
  for (int i = 0; i <= 2 * W; ++i) {
    // -(i-W)^2 / (2 sigma^2): an integer over a float, a float.
    const float arg = -static_cast<float>((i - W) * (i - W)) / (2 * sigma * sigma);
    g[i] = static_cast<float>(std::exp(static_cast<double>(arg)));
    sum = sum + g[i];
  }
  for (int i = 0; i <= 2 * W; ++i) g[i] = g[i] / sum;
  ConvolveRowsTransposed(scratch, source, g, w, h, W);
  ConvolveRowsTransposed(destination, scratch, g, h, w, W);
}

// Doubles the row length and writes the result transposed, so two calls double both sides. Samples
// a, b, c become a, (a+b)/2, b, (b+c)/2, c, c; the last one is repeated because it has no right
// neighbour to average with.
inline void UpsampleRowsTransposed(float* output, const float* input, int n, int m) {
  for (int r = 0; r < m; ++r) {
    const float* in = input + static_cast<size_t>(r) * n;
    for (int pos = 0; pos < 2 * n; ++pos) {
      float v;
      if (pos >= 2 * n - 2) {
        v = in[n - 1];
      } else if (pos % 2 == 0) {
        v = in[pos / 2];
      } else {
        const int j = pos / 2;
        v = (in[j] + in[j + 1]) / 2;
      }
      output[static_cast<size_t>(pos) * m + r] = v;
    }
  }
}

inline void Subsample(float* output, const float* input, int w, int h, int step) {
  const int ow = w / step, oh = h / step;
  for (int j = 0; j < oh; ++j)
    for (int i = 0; i < ow; ++i)
      output[static_cast<size_t>(j) * ow + i] =
          input[static_cast<size_t>(step * j) * w + static_cast<size_t>(step * i)];
}

inline Space BuildScaleSpace(const float* image, int width, int height, float inputSigma,
                             float baseSigma, int octaveCount, int S, int firstOctave,
                             int firstLevel, int lastLevel) {
  Space s;
  s.inputSigma = inputSigma;
  s.baseSigma = baseSigma;
  s.octaveCount = octaveCount > 32 ? 32 : octaveCount;
  s.levelsPerOctave = S;
  s.firstOctave = firstOctave;
  s.firstLevel = firstLevel;
  s.lastLevel = lastLevel;
  s.width = width;
  s.height = height;
  const int levels = lastLevel - firstLevel + 1;
  {
    // Sized for the largest use in the first octave, the biggest one. With levels -1 to 2 that is
    // three difference layers, against one gradient level of two floats per sample.
    const size_t w0 = OctaveW(s, firstOctave), h0 = OctaveH(s, firstOctave);
    size_t need = w0 * h0;
    need = std::max(need, static_cast<size_t>(lastLevel - firstLevel) * w0 * h0);
    if (lastLevel - firstLevel - 2 > 0)
      need = std::max(need, 2 * static_cast<size_t>(lastLevel - firstLevel - 2) * w0 * h0);
    s.scratch.assign(need, 0.0f);
  }
  for (int i = 0; i < s.octaveCount; ++i) {
    const int o = firstOctave + i;
    s.octaves[i].assign(static_cast<size_t>(levels) * OctaveW(s, o) * OctaveH(s, o), 0.0f);
  }

  const float k = std::pow(2.0f, 1.0f / S);
  // Variances of successive blurs add, so d * k^lv is the blur that takes level lv - 1 to level
  // lv. With baseSigma 3.2 and S = 1, d is about 2.77, and sqrt(1.6^2 + 2.77^2) = 3.2 is the blur
  // of level 0.
  const float d = baseSigma * std::sqrt(1.0f - 1.0f / (k * k));

  // Seed level firstLevel of the first octave.
  float* seed = Level(s, firstOctave, firstLevel);
  if (firstOctave == -1) {
    UpsampleRowsTransposed(s.scratch.data(), image, width, height);
    UpsampleRowsTransposed(seed, s.scratch.data(), height, 2 * width);
  } else if (firstOctave == 0) {
    std::memcpy(seed, image, sizeof(float) * width * height);
  } else {
    Subsample(seed, image, width, height, 1 << firstOctave);
  }
  {
    // sa is the blur level firstLevel should have, sb the blur the input already has in pixels of
    // the first octave. In extraction sa = 3.2 / 2 and sb = 0.8 / 0.5, both 1.6, so no smoothing
    // is added.
    const float sa = std::pow(k, static_cast<float>(firstLevel)) * baseSigma;
    const float sb = inputSigma / std::pow(2.0f, static_cast<float>(firstOctave));
    if (sb < sa)
      SmoothGaussian(seed, seed, OctaveW(s, firstOctave), OctaveH(s, firstOctave),
                     std::sqrt(sa * sa - sb * sb), s.scratch.data());
  }

  for (int o = firstOctave; o < firstOctave + s.octaveCount; ++o) {
    const int w = OctaveW(s, o), h = OctaveH(s, o);
    if (o != firstOctave) {
      // Level sStar of the previous octave, halved, has the blur of level sStar - S here. With S =
      // 1 and levels -1 to 2 that is level 0, whose 3.2 becomes the 1.6 of level -1, and no
      // smoothing is needed. Where lastLevel cuts sStar short, the missing blur is added below.
      const int sStar = std::min(firstLevel + S, lastLevel);
      Subsample(Level(s, o, firstLevel), Level(s, o - 1, sStar), OctaveW(s, o - 1),
                OctaveH(s, o - 1), 2);
      const float sa = std::pow(k, static_cast<float>(firstLevel)) * baseSigma;
      const float sb = std::pow(k, static_cast<float>(sStar - S)) * baseSigma;
      if (sb < sa)
        SmoothGaussian(Level(s, o, firstLevel), Level(s, o, firstLevel), w, h,
                       std::sqrt(sa * sa - sb * sb), s.scratch.data());
    }
    for (int lv = firstLevel + 1; lv <= lastLevel; ++lv)
      SmoothGaussian(Level(s, o, lv), Level(s, o, lv - 1), w, h,
                     std::pow(k, static_cast<float>(lv)) * d, s.scratch.data());
  }
  s.scratchHoldsGradients = false;
  s.gradientOctave = 0;
  return s;
}

// Gradients are computed for a whole octave at once and kept until another octave is asked for or
// detection overwrites scratch. Going through points in octave order therefore computes an
// octave's gradients once.
inline void EnsureGradients(Space& s, int o) {
  if (s.scratchHoldsGradients && s.gradientOctave == o) return;
  const int w = OctaveW(s, o), h = OctaveH(s, o);
  for (int lv = s.firstLevel + 1; lv <= s.lastLevel - 2; ++lv) {
    const float* L = Level(s, o, lv);
    // Central differences need a neighbour on both sides, so border samples get no gradient and
    // readers must stay within 1 to w - 2 and 1 to h - 2.
    for (int y = 1; y <= h - 2; ++y) {
      for (int x = 1; x <= w - 2; ++x) {
        const float gx = static_cast<float>((L[y * w + x + 1] - L[y * w + x - 1]) * 0.5);
        const float gy = static_cast<float>((L[(y + 1) * w + x] - L[(y - 1) * w + x]) * 0.5);
        const float sq = gx * gx + gy * gy;
        const float modulus = static_cast<float>(std::sqrt(static_cast<double>(sq)));
        float angle =
            static_cast<float>(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) +
                               static_cast<double>(kTwoPi));
        angle = std::fmod(angle, kTwoPi);
        const size_t pair = static_cast<size_t>(x) + static_cast<size_t>(y) * w +
                            static_cast<size_t>(lv - s.firstLevel - 1) * w * h;
        s.scratch[2 * pair] = modulus;
        s.scratch[2 * pair + 1] = angle;
      }
    }
  }
  s.scratchHoldsGradients = true;
  s.gradientOctave = o;
}

// ---------------------------------------------------------------------------
// Detection

inline void DetectInterestPoints(Space& s, double contrastThreshold, double edgeRatio) {
  // Works octave by octave: fills scratch with level differences, collects strict extrema as raw
  // candidates at the end of points, then refines them and keeps the survivors. Points thus end up
  // grouped by ascending octave.
  s.points.clear();
  const int S = s.levelsPerOctave;
  for (int o = s.firstOctave; o < s.firstOctave + s.octaveCount; ++o) {
    const int w = OctaveW(s, o), h = OctaveH(s, o);
    const float p = o < 0 ? 1.0f / static_cast<float>(1 << -o) : static_cast<float>(1 << o);

    // The differences below overwrite scratch, so gradients held there count as lost and
    // EnsureGradients has to compute them anew.
    s.scratchHoldsGradients = false;
    const size_t wh = static_cast<size_t>(w) * h;
    for (int lv = s.firstLevel; lv <= s.lastLevel - 1; ++lv) {
      const float* a = Level(s, o, lv);
      const float* b = Level(s, o, lv + 1);
      float* dst = s.scratch.data() + static_cast<size_t>(lv - s.firstLevel) * wh;
      for (size_t i = 0; i < wh; ++i) dst[i] = b[i] - a[i];
    }
    auto D = [&](int x, int y, int lv) -> float {
      return s
          .scratch[static_cast<size_t>(lv - s.firstLevel) * wh + static_cast<size_t>(y) * w + x];
    };

    const size_t first = s.points.size();
    // Candidates are taken from 0.8 of the threshold, about 0.04 for 0.05, because the refined
    // contrast can come out higher than the sample; the full threshold is applied after
    // refinement.
    const double candidate = static_cast<double>(0.8f) * contrastThreshold;
    // Layer lv is the difference of levels lv + 1 and lv, so the last layer is lastLevel - 1.
    // Comparing with the layers on both sides leaves firstLevel + 1 to lastLevel - 2, just level 0
    // in extraction.
    for (int lv = s.firstLevel + 1; lv <= s.lastLevel - 2; ++lv) {
      for (int y = 1; y <= h - 2; ++y) {
        for (int x = 1; x <= w - 2; ++x) {
          const float v = D(x, y, lv);
          bool isMax = v >= candidate;
          if (isMax) {
            for (int ds = -1; ds <= 1; ++ds)
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                  if (ds == 0 && dy == 0 && dx == 0) continue;
                  // All 26 neighbours must be strictly smaller; a tie with one rejects the sample,
                  // so flat areas give no candidates.
                  if (!(v > D(x + dx, y + dy, lv + ds))) isMax = false;
                }
          }
          bool isMin = false;
          if (!isMax && v <= -candidate) {
            isMin = true;
            for (int ds = -1; ds <= 1; ++ds)
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                  if (ds == 0 && dy == 0 && dx == 0) continue;
                  if (!(v < D(x + dx, y + dy, lv + ds))) isMin = false;
                }
          }
          if (isMax || isMin) {
            Point c{};
            c.row = y;
            c.column = x;
            c.level = lv;
            s.points.push_back(c);
          }
        }
      }
    }

    // Refinement of this octave's candidates.
    size_t kept = first;
    for (size_t n = first; n < s.points.size(); ++n) {
      int x = s.points[n].column, y = s.points[n].row;
      const int lv = s.points[n].level;
      int stepX = 0, stepY = 0;
      float Dx = 0, Dy = 0, Ds = 0, Dxx = 0, Dyy = 0, Dss = 0, Dxy = 0, Dxs = 0, Dys = 0;
      double off[3] = {0, 0, 0};
      // The sample moves at most four times. A step chosen in the fifth pass is not applied, so x,
      // y, the derivatives and the offsets still belong to the same sample afterwards. The level
      // is not moved.
      for (int pass = 0; pass < 5; ++pass) {
        x += stepX;
        y += stepY;
        const float c0 = D(x, y, lv);
        Dx = static_cast<float>((D(x + 1, y, lv) - D(x - 1, y, lv)) * 0.5);
        Dy = static_cast<float>((D(x, y + 1, lv) - D(x, y - 1, lv)) * 0.5);
        Ds = static_cast<float>((D(x, y, lv + 1) - D(x, y, lv - 1)) * 0.5);
        Dxx = D(x + 1, y, lv) + D(x - 1, y, lv) - 2 * c0;
        Dyy = D(x, y + 1, lv) + D(x, y - 1, lv) - 2 * c0;
        Dss = D(x, y, lv + 1) + D(x, y, lv - 1) - 2 * c0;
        Dxy = static_cast<float>((D(x + 1, y + 1, lv) + D(x - 1, y - 1, lv) - D(x - 1, y + 1, lv) -
                                  D(x + 1, y - 1, lv)) *
                                 0.25);
        Dxs = static_cast<float>((D(x + 1, y, lv + 1) + D(x - 1, y, lv - 1) - D(x - 1, y, lv + 1) -
                                  D(x + 1, y, lv - 1)) *
                                 0.25);
        Dys = static_cast<float>((D(x, y + 1, lv + 1) + D(x, y - 1, lv - 1) - D(x, y - 1, lv + 1) -
                                  D(x, y + 1, lv - 1)) *
                                 0.25);

        // Gaussian elimination with partial pivoting. The precision of the
        // solve is not pinned down by the rules of the refinement; the pivot
        // limit being a single-precision value widened to double points to a
        // solve in double precision on the widened derivatives, with the
        // offsets kept in double. That reading is followed here.
        double A[3][4] = {{Dxx, Dxy, Dxs, -static_cast<double>(Dx)},
                          {Dxy, Dyy, Dys, -static_cast<double>(Dy)},
                          {Dxs, Dys, Dss, -static_cast<double>(Ds)}};
        bool singular = false;
        for (int j = 0; j < 3; ++j) {
          int best = j;
          double bestAbs = std::fabs(A[j][j]);
          for (int i = j + 1; i < 3; ++i) {
            if (std::fabs(A[i][j]) > bestAbs) {
              bestAbs = std::fabs(A[i][j]);
              best = i;
            }
          }
          // Without a usable pivot the offsets are set to zero, which also ends the passes; the
          // contrast is then the plain sample value.
          if (bestAbs < static_cast<double>(1e-10f)) {
            singular = true;
            break;
          }
          for (int jj = 0; jj < 4; ++jj) std::swap(A[j][jj], A[best][jj]);
          const double pivot = A[j][j];
          for (int jj = j; jj < 4; ++jj) A[j][jj] = A[j][jj] / pivot;
          for (int i = j + 1; i < 3; ++i) {
            const double t = A[i][j];
            for (int jj = j; jj < 4; ++jj) A[i][jj] = A[i][jj] - t * A[j][jj];
          }
        }
        if (singular) {
          off[0] = off[1] = off[2] = 0;
        } else {
          for (int i = 2; i >= 0; --i) {
            double v = A[i][3];
            for (int kk = i + 1; kk < 3; ++kk) v = v - A[i][kk] * off[kk];
            off[i] = v;
          }
        }

        stepX = 0;
        stepY = 0;
        // The bounds keep x between 1 and w - 2 after the step, so the next pass can read both
        // neighbours.
        if (off[0] > 0.6 && x < w - 2)
          stepX = 1;
        else if (off[0] < -0.6 && x > 1)
          stepX = -1;
        if (off[1] > 0.6 && y < h - 2)
          stepY = 1;
        else if (off[1] < -0.6 && y > 1)
          stepY = -1;
        if (stepX == 0 && stepY == 0) break;
      }

      const double dx = off[0], dy = off[1], ds = off[2];
      const double contrast = D(x, y, lv) + 0.5 * (Dx * dx + Dy * dy + Ds * ds);
      // Squared trace over determinant of the in-plane second derivatives. With edgeRatio 10 the
      // limit is 121 / 10 = 12.1: curvatures -4 and -2 give 36 / 8 = 4.5 and pass, -20 and -1 give
      // 441 / 20 = 22.05 and fail. A negative score is a saddle, and a zero determinant yields an
      // infinity or NaN that fails the comparisons.
      const float score = (Dxx + Dyy) * (Dxx + Dyy) / (Dxx * Dyy - Dxy * Dxy);
      // With double offsets the refined position stays in double until it
      // is stored in the point.
      const double xr = x + dx, yr = y + dy, sr = lv + ds;
      const double r = edgeRatio;
      const bool keep = std::fabs(contrast) > contrastThreshold && score < (r + 1) * (r + 1) / r &&
                        score >= 0 && std::fabs(dx) < 1.5 && std::fabs(dy) < 1.5 &&
                        std::fabs(ds) < 1.5 && xr >= 0 && xr <= w - 1 && yr >= 0 && yr <= h - 1 &&
                        sr >= s.firstLevel && sr <= s.lastLevel;
      if (keep) {
        Point q;
        q.row = y;
        q.column = x;
        q.level = lv;
        q.rowPosition = static_cast<float>(yr * p);
        q.columnPosition = static_cast<float>(xr * p);
        q.refinedLevel = static_cast<float>(sr);
        q.scale = s.baseSigma * std::pow(2.0f, o + q.refinedLevel / S);
        q.octave = o;
        // Survivors are moved forward in place. kept never passes n, so no candidate is
        // overwritten before it has been read.
        s.points[kept++] = q;
      }
    }
    s.points.resize(kept);
  }
}

// ---------------------------------------------------------------------------
// Orientation and descriptor

struct Local {
  int o, w, h;
  float x, y, sigma;
  int xi, yi, s;
};

// Converts input-pixel positions back to octave samples and returns false when the octave, the
// nearest sample or the level is out of range; l may then be only partly filled. The level range
// is the one EnsureGradients covers.
inline bool Locate(const Space& sp, const Point& pt, Local* l) {
  l->o = pt.octave;
  if (l->o < sp.firstOctave || l->o >= sp.firstOctave + sp.octaveCount) return false;
  const float p = l->o < 0 ? 1.0f / static_cast<float>(1 << -l->o) : static_cast<float>(1 << l->o);
  l->w = OctaveW(sp, l->o);
  l->h = OctaveH(sp, l->o);
  l->x = pt.columnPosition / p;
  l->y = pt.rowPosition / p;
  l->sigma = pt.scale / p;
  l->xi = static_cast<int>(l->x + 0.5);
  l->yi = static_cast<int>(l->y + 0.5);
  l->s = pt.level;
  if (l->xi < 0 || l->xi > l->w - 1 || l->yi < 0 || l->yi > l->h - 1) return false;
  if (l->s < sp.firstLevel + 1 || l->s > sp.lastLevel - 2) return false;
  return true;
}

inline const float* GradientPair(const Space& sp, const Local& l, int x, int y) {
  const size_t pair = static_cast<size_t>(x) + static_cast<size_t>(y) * l.w +
                      static_cast<size_t>(l.s - sp.firstLevel - 1) * l.w * l.h;
  return &sp.scratch[2 * pair];
}

inline int ComputeOrientations(Space& sp, Point pt, float angles[4]) {
  Local l;
  if (!Locate(sp, pt, &l)) return 0;
  const float sw = static_cast<float>(1.5 * l.sigma);
  const float three = static_cast<float>(3 * sw);
  const int W = static_cast<int>(std::floor(three));
  EnsureGradients(sp, l.o);

  float hist[36];
  for (int i = 0; i < 36; ++i) hist[i] = 0;
  for (int dy = std::max(-W, 1 - l.yi); dy <= std::min(W, l.h - 2 - l.yi); ++dy) {
    for (int dx = std::max(-W, 1 - l.xi); dx <= std::min(W, l.w - 2 - l.xi); ++dx) {
      const float ex = (l.xi + dx) - l.x;
      const float ey = (l.yi + dy) - l.y;
      const float r2 = ex * ex + ey * ey;
      if (r2 < W * W + 0.5) {
        // The weight is kept as a float, and the product and the sum are
        // single-precision: the precision of these intermediates is open,
        // and this is the reading the library takes.
        const float weight = static_cast<float>(std::exp(static_cast<double>(-r2 / (2 * sw * sw))));
        const float* g = GradientPair(sp, l, l.xi + dx, l.yi + dy);
        const float q = g[1] * 36 / kTwoPi;
        const int bin = static_cast<int>(std::floor(q));
        hist[bin] = hist[bin] + g[0] * weight;
      }
    }
  }
  for (int pass = 0; pass < 6; ++pass) {
    float before[36];
    std::memcpy(before, hist, sizeof hist);
    for (int i = 0; i < 36; ++i)
      hist[i] = (before[(i + 35) % 36] + before[i] + before[(i + 1) % 36]) / 3;
  }
  float m = hist[0];
  for (int i = 1; i < 36; ++i) m = std::max(m, hist[i]);
  int count = 0;
  for (int i = 0; i < 36; ++i) {
    const float hi = hist[i], hm = hist[(i + 35) % 36], hp = hist[(i + 1) % 36];
    // Being strictly above both neighbours also keeps the denominator of delta below zero, so
    // there is no division by zero, and an all-zero histogram gives no angle.
    if (hi > static_cast<double>(0.8f) * m && hi > hm && hi > hp) {
      const double delta = -0.5 * (hp - hm) / (hp + hm - 2 * hi);
      const float theta = static_cast<float>(kTwoPi * (i + delta + 0.5) / 36);
      if (count == 4) break;
      angles[count++] = theta;
    }
  }
  return count;
}

inline void Normalize(float v[128]) {
  float sum = 0;
  for (int i = 0; i < 128; ++i) sum = sum + v[i] * v[i];
  const float n = std::sqrt(sum);
  // The small addend keeps an all-zero vector at zero instead of dividing zero by zero.
  for (int i = 0; i < 128; ++i) v[i] = v[i] / (n + 1.19209e-7f);
}

// values stays untouched if the point cannot be located, so callers need a point for which
// ComputeOrientations found an angle.
inline void ComputeDescriptor(Space& sp, Point pt, float theta, float values[128]) {
  Local l;
  if (!Locate(sp, pt, &l)) return;
  const float st = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float ct = static_cast<float>(std::cos(static_cast<double>(theta)));
  const float c = 3 * l.sigma;
  // The descriptor is 4 x 4 cells of width c, turned by theta. The radius covers half the diagonal
  // of a square five cells wide, the extra cell being for samples shared across the outer border:
  // with sigma 3.2, c is 9.6 and W = 34.
  const int W = static_cast<int>(std::floor(std::sqrt(2.0) * c * (4 + 1) / 2 + 0.5));
  EnsureGradients(sp, l.o);
  for (int i = 0; i < 128; ++i) values[i] = 0;

  for (int dy = std::max(-W, 1 - l.yi); dy <= std::min(W, l.h - 2 - l.yi); ++dy) {
    for (int dx = std::max(-W, 1 - l.xi); dx <= std::min(W, l.w - 2 - l.xi); ++dx) {
      const float* g = GradientPair(sp, l, l.xi + dx, l.yi + dy);
      const float modulus = g[0], angle = g[1];
      float t = std::fmod(theta - angle, kTwoPi);
      if (t < 0) t = t + kTwoPi;
      const float ex = (l.xi + dx) - l.x;
      const float ey = (l.yi + dy) - l.y;
      const float u = (ct * ex + st * ey) / c;
      const float v = (-st * ex + ct * ey) / c;
      const float nt = 8 * t / kTwoPi;
      // The window weight and the cell fractions are kept as floats and the
      // weighted contribution is a single-precision product: the precision
      // of these intermediates is open, and this is the library's reading.
      const float gw = static_cast<float>(std::exp(static_cast<double>(-(u * u + v * v) / 8)));
      // Cell centres lie at half values of u and v, and a sample is shared between the two nearest
      // cells each way and two angle bins. For u = 0.2, bu is -1 and fu is 0.7, so cell -1 gets
      // 0.3 and cell 0 gets 0.7.
      const int bu = static_cast<int>(std::floor(u - 0.5));
      const int bv = static_cast<int>(std::floor(v - 0.5));
      const int bt = static_cast<int>(std::floor(nt));
      const float fu = static_cast<float>(u - (bu + 0.5));
      const float fv = static_cast<float>(v - (bv + 0.5));
      const float ft = nt - bt;
      for (int du = 0; du <= 1; ++du)
        for (int dv = 0; dv <= 1; ++dv)
          for (int dt = 0; dt <= 1; ++dt) {
            if (-2 <= bu + du && bu + du < 2 && -2 <= bv + dv && bv + dv < 2) {
              // Ordered by v, then u, then angle, with a highest index of 3 * 32 + 3 * 8 + 7 =
              // 127. The remainder wraps angle bin 8 to 0, also when t was rounded up to kTwoPi
              // and bt itself is 8.
              const int index = (bv + dv + 2) * 32 + (bu + du + 2) * 8 + ((bt + dt) % 8);
              const float add = gw * modulus * std::fabs(1 - du - fu) * std::fabs(1 - dv - fv) *
                                std::fabs(1 - dt - ft);
              values[index] = values[index] + add;
            }
          }
    }
  }
  Normalize(values);
  for (int i = 0; i < 128; ++i)
    if (values[i] > 0.2) values[i] = static_cast<float>(0.2);
  Normalize(values);
}

// ---------------------------------------------------------------------------
// Driver

struct Record {
  float x, y, scale, orientation;
  std::int32_t descriptor[128];
};

// For a shorter side of 375, lg is 8 and the count is 8 + 1 - 3 = 6, the -1 being the first
// octave. Small pictures still get one octave.
inline int OctaveCount(int width, int height) {
  const int m = std::min(width, height);
  const float lm = static_cast<float>(std::log(static_cast<double>(m)));
  const float l2 = static_cast<float>(std::log(2.0));
  const float q = lm / l2;
  const int lg = static_cast<int>(std::floor(q));
  const int n = lg - (-1) - 3;
  return n < 1 ? 1 : n;
}

inline float BaseSigma() { return 1.6f * std::pow(2.0f, 1.0f / 1); }

inline std::vector<Record> ExtractFeatures(const float* image, int width, int height) {
  Space sp = BuildScaleSpace(image, width, height, 0.8f, BaseSigma(), OctaveCount(width, height), 1,
                             -1, -1, 2);
  DetectInterestPoints(sp, 0.05, 10);
  std::vector<Record> out;
  // A point gives one record per orientation, up to four, placed next to each other in ascending
  // angle; a point without a peak gives none.
  for (const Point& pt : sp.points) {
    float angles[4];
    const int n = ComputeOrientations(sp, pt, angles);
    for (int a = 0; a < n; ++a) {
      Record r;
      r.x = pt.columnPosition;
      r.y = pt.rowPosition;
      r.scale = pt.scale;
      r.orientation = angles[a];
      float values[128];
      ComputeDescriptor(sp, pt, angles[a], values);
      // The cast drops the fraction. The addend in Normalize keeps a lone non-zero entry just
      // below 1, so 0.2 / (0.2 + 1.19e-7) * 512 is stored as 511.
      for (int i = 0; i < 128; ++i) r.descriptor[i] = static_cast<std::int32_t>(values[i] * 512.0);
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace featref
