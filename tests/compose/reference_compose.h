// A plain, unoptimised second implementation of one composition step (warp
// pass, seam, overlap split, filters and two-band blend), written step by
// step in the documented loop orders and roundings. Tests run it next to the
// library's code on the same inputs and compare the results byte for byte.
//
// It shares only the plain records (Raster, AffineTransform, IntPoint, Quad)
// with the library; even the small geometry helpers are written again here,
// and it keeps its own plain argument lists instead of the library's step
// records.
//
// What the comparison catches: a fault made while turning the design into
// the library's code or while making that code fast - a loop bound or
// order, a rounding, a clamp, an index, a table hoisted out of a loop, a
// 64-bit guard or an early exit that changes a result. The two were written
// apart and differ in shape, so such a fault shows as a first differing
// byte. What it cannot catch: a misreading of the design itself. Both
// implementations were written from the same description, so a rule read
// the same wrong way in both agrees with itself byte for byte; only the
// worked examples of the unit tests, values computed by hand, guard against
// that.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "geometry/affine_transform.h"
#include "image/raster.h"

namespace reference_compose {

// ---------------------------------------------------------------------------
// Rounding to single precision. The value goes through a volatile float, so
// that the rounding survives optimisation: GCC 12 at -O2 and above has been
// seen to drop a double -> float -> double round trip after inlining (its
// block vectoriser kept the unrounded double), which moved an outline corner
// from 5 to 4.
inline float Single(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

// ---------------------------------------------------------------------------
// Geometry helpers.

inline std::int32_t RefFastFloor(float v) {
  const std::int32_t t = static_cast<std::int32_t>(v);
  return v < 0.0f ? t - 1 : t;
}

inline FloatPoint RefTransformPoint(const AffineTransform& t, float x, float y) {
  const double dx = x;
  const double dy = y;
  FloatPoint p;
  p.x = Single((t.a * dx + t.b * dy) + t.c);
  p.y = Single((t.d * dx + t.e * dy) + t.f);
  return p;
}

inline IntPoint RefTransformPointInt(const AffineTransform& t, std::int32_t x, std::int32_t y) {
  const double dx = x;
  const double dy = y;
  IntPoint p;
  p.x = static_cast<std::int32_t>((t.a * dx + t.b * dy) + t.c);
  p.y = static_cast<std::int32_t>((t.d * dx + t.e * dy) + t.f);
  return p;
}

inline void RefInvertTransform(const AffineTransform& t, AffineTransform* out) {
  const double a = t.a, b = t.b, c = t.c, d = t.d, e = t.e, f = t.f;
  const float k = Single(1.0 / (a * e - b * d));
  const double dk = k;
  out->a = Single(e * dk);
  out->b = Single(-b * dk);
  out->c = Single((b * f - c * e) * dk);
  out->d = Single(-d * dk);
  out->e = Single(a * dk);
  out->f = Single((c * d - a * f) * dk);
}

inline Quad RefQuadFromBounds(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
  Quad q;
  q.corner[0] = {x0, y0};
  q.corner[1] = {x1, y0};
  q.corner[2] = {x1, y1};
  q.corner[3] = {x0, y1};
  return q;
}

// Smallest or largest x or y of the four corners, scanned from +-2^30.
inline std::int32_t RefExtreme(const Quad& q, std::int32_t IntPoint::*axis, bool largest) {
  std::int32_t v = largest ? -1073741824 : 1073741824;
  for (int k = 0; k < 4; ++k) {
    const std::int32_t c = q.corner[k].*axis;
    if (largest ? c > v : c < v) v = c;
  }
  return v;
}
inline std::int32_t RefMinX(const Quad& q) { return RefExtreme(q, &IntPoint::x, false); }
inline std::int32_t RefMaxX(const Quad& q) { return RefExtreme(q, &IntPoint::x, true); }
inline std::int32_t RefMinY(const Quad& q) { return RefExtreme(q, &IntPoint::y, false); }
inline std::int32_t RefMaxY(const Quad& q) { return RefExtreme(q, &IntPoint::y, true); }

// The new picture's rectangle mapped into mosaic coordinates: its quad is
// mapped through the inverse of the mosaic-to-picture transform, corners
// truncated toward zero.
inline Quad RefNewOutline(std::int32_t width, std::int32_t height,
                          const AffineTransform& mosaicToImage) {
  Quad q = RefQuadFromBounds(0, width - 1, 0, height - 1);
  AffineTransform imageToMosaic;
  RefInvertTransform(mosaicToImage, &imageToMosaic);
  for (int k = 0; k < 4; ++k) q.corner[k] = RefTransformPointInt(imageToMosaic, q.corner[k].x, q.corner[k].y);
  return q;
}

// ---------------------------------------------------------------------------
// Small pixel helpers.

inline std::uint8_t* Px(const Raster* r, std::int32_t x, std::int32_t y) {
  return r->pixels + (static_cast<std::size_t>(y) * r->width + x) * 4;
}

inline std::int32_t ClampTo(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A picture owned by the reference (the warped picture and the copies).
struct RefImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // four bytes a pixel
  // For the warped picture: 1 where the warp pass sampled the new picture,
  // 0 where the position maps outside it (one byte a pixel).
  std::vector<std::uint8_t> inside;
  std::uint8_t* at(std::int32_t x, std::int32_t y) {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  }
  bool insideAt(std::int32_t x, std::int32_t y) const {
    return inside[static_cast<std::size_t>(y) * width + x] != 0;
  }
};

// ---------------------------------------------------------------------------
// Filters.

inline std::vector<std::int32_t> RefWeights(std::int32_t R, double D) {
  std::vector<std::int32_t> w(2 * R + 1);
  const float sigma = Single(R / D);
  const float q = Single((sigma * 2.0f) * sigma);  // single precision
  for (std::int32_t i = 0; i <= 2 * R; ++i) {
    const std::int32_t k = i - R;
    const float exponent = Single(static_cast<float>(-(k * k)) / q);  // single precision
    const float ex = Single(std::exp(static_cast<double>(exponent)));
    const float scaled = Single(ex * 50.0f);
    w[i] = RefFastFloor(scaled);
  }
  return w;
}

inline void RefGaussianBlurBytes(std::uint8_t* plane, std::int32_t W, std::int32_t H,
                                 std::int32_t R) {
  if (W <= 0 || H <= 0) return;
  const std::vector<std::int32_t> w = RefWeights(R, 5.0);
  std::int32_t S = 0;
  for (std::int32_t v : w) S += v;
  std::vector<std::int32_t> t(static_cast<std::size_t>(W) * H);
  for (std::int32_t y = 0; y < H; ++y) {
    for (std::int32_t x = 0; x < W; ++x) {
      std::int32_t sum = 0;
      for (std::int32_t k = -R; k <= R; ++k)
        sum += w[k + R] * plane[static_cast<std::size_t>(y) * W + ClampTo(x + k, 0, W - 1)];
      t[static_cast<std::size_t>(y) * W + x] = sum / S;
    }
  }
  for (std::int32_t y = 0; y < H; ++y) {
    for (std::int32_t x = 0; x < W; ++x) {
      std::int32_t sum = 0;
      for (std::int32_t k = -R; k <= R; ++k)
        sum += w[k + R] * t[static_cast<std::size_t>(ClampTo(y + k, 0, H - 1)) * W + x];
      plane[static_cast<std::size_t>(y) * W + x] = static_cast<std::uint8_t>(sum / S);
    }
  }
}

inline void RefMaskedGaussianBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t W,
                                  std::int32_t H, std::int32_t R, std::uint8_t code1,
                                  std::uint8_t code2) {
  if (W <= 0 || H <= 0) return;
  auto takesPart = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t m = mask[static_cast<std::size_t>(y) * W + x];
    return m == code1 || m == code2 || m == 128;
  };
  const std::vector<std::int32_t> w = RefWeights(R, 2.5);
  const std::size_t bytes = static_cast<std::size_t>(W) * H * 4;
  std::vector<std::uint8_t> tmp(pixels, pixels + bytes);
  // Horizontal: pixels -> tmp.
  for (std::int32_t y = 0; y < H; ++y) {
    for (std::int32_t x = 0; x < W; ++x) {
      if (!takesPart(x, y)) continue;
      std::int32_t sum[3] = {0, 0, 0};
      std::int32_t wsum = 0;
      for (std::int32_t xx = std::max(x - R, 0); xx <= std::min(x + R, W - 1); ++xx) {
        if (!takesPart(xx, y)) continue;
        const std::int32_t wt = w[xx - x + R];
        const std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * W + xx) * 4;
        for (int b = 0; b < 3; ++b) sum[b] += wt * p[b];
        wsum += wt;
      }
      std::uint8_t* o = &tmp[(static_cast<std::size_t>(y) * W + x) * 4];
      for (int b = 0; b < 3; ++b) o[b] = static_cast<std::uint8_t>(sum[b] / wsum);
    }
  }
  std::memcpy(pixels, tmp.data(), bytes);
  // Vertical: tmp -> pixels.
  for (std::int32_t y = 0; y < H; ++y) {
    for (std::int32_t x = 0; x < W; ++x) {
      if (!takesPart(x, y)) continue;
      std::int32_t sum[3] = {0, 0, 0};
      std::int32_t wsum = 0;
      for (std::int32_t yy = std::max(y - R, 0); yy <= std::min(y + R, H - 1); ++yy) {
        if (!takesPart(x, yy)) continue;
        const std::int32_t wt = w[yy - y + R];
        const std::uint8_t* p = &tmp[(static_cast<std::size_t>(yy) * W + x) * 4];
        for (int b = 0; b < 3; ++b) sum[b] += wt * p[b];
        wsum += wt;
      }
      std::uint8_t* o = pixels + (static_cast<std::size_t>(y) * W + x) * 4;
      for (int b = 0; b < 3; ++b) o[b] = static_cast<std::uint8_t>(sum[b] / wsum);
    }
  }
}

// Shared body of the two resizes: channels bytes are interpolated out of
// stride bytes a pixel; for a four-byte pixel the fourth byte becomes 0. A
// source without pixels has nothing to sample and gives zeros, as the
// library's resizes do.
inline void RefResize(std::vector<std::uint8_t>& buf, std::int32_t srcW, std::int32_t srcH,
                      std::int32_t dstW, std::int32_t dstH, int stride, int channels) {
  if (srcW == dstW && srcH == dstH) return;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(dstW, 0)) * std::max(dstH, 0) *
                                    stride,
                                0);
  if (srcW > 0 && srcH > 0) {
    for (std::int32_t i = 0; i < dstH; ++i) {
      const std::int64_t sy = (static_cast<std::int64_t>(i) * 1024 * srcH) / dstH;
      const std::int32_t y0 = static_cast<std::int32_t>(sy >> 10);
      const std::int32_t y1 = y0 < srcH - 1 ? y0 + 1 : y0;
      const std::int32_t fy = static_cast<std::int32_t>(sy % 1024);
      for (std::int32_t j = 0; j < dstW; ++j) {
        const std::int64_t sx = (static_cast<std::int64_t>(j) * 1024 * srcW) / dstW;
        const std::int32_t x0 = static_cast<std::int32_t>(sx >> 10);
        const std::int32_t x1 = x0 < srcW - 1 ? x0 + 1 : x0;
        const std::int32_t fx = static_cast<std::int32_t>(sx % 1024);
        auto P = [&](std::int32_t x, std::int32_t y, int b) -> std::int32_t {
          return buf[(static_cast<std::size_t>(y) * srcW + x) * stride + b];
        };
        std::uint8_t* o = &out[(static_cast<std::size_t>(i) * dstW + j) * stride];
        for (int b = 0; b < channels; ++b) {
          const std::int32_t v = ((1024 - fy) * (1024 - fx) * P(x0, y0, b) +
                                  fy * (1024 - fx) * P(x0, y1, b) +
                                  (1024 - fy) * fx * P(x1, y0, b) + fy * fx * P(x1, y1, b)) >>
                                 20;
          o[b] = static_cast<std::uint8_t>(v);
        }
        if (stride == 4) o[3] = 0;
      }
    }
  }
  buf.swap(out);
}

inline void RefResizeBytesBilinear(std::vector<std::uint8_t>& plane, std::int32_t srcW,
                                   std::int32_t srcH, std::int32_t dstW, std::int32_t dstH) {
  RefResize(plane, srcW, srcH, dstW, dstH, 1, 1);
}

inline void RefResizeRasterBilinear(std::vector<std::uint8_t>& pixels, std::int32_t srcW,
                                    std::int32_t srcH, std::int32_t dstW, std::int32_t dstH) {
  RefResize(pixels, srcW, srcH, dstW, dstH, 4, 3);
}

// ---------------------------------------------------------------------------
// Sampling and the overlap cost.

inline void RefSampleBilinear(const Raster* image, float x, float y, std::uint8_t* out) {
  const std::int32_t c0 = static_cast<std::int32_t>(x);
  const std::int32_t r0 = static_cast<std::int32_t>(y);
  const std::int32_t c1 = c0 + 1 < image->width - 1 ? c0 + 1 : image->width - 1;
  const std::int32_t r1 = r0 + 1 < image->height - 1 ? r0 + 1 : image->height - 1;
  const double fx = Single(x - static_cast<float>(c0));  // exact in single precision
  const double fy = Single(y - static_cast<float>(r0));
  for (int b = 0; b < 3; ++b) {
    const double p00 = Px(image, c0, r0)[b];
    const double p10 = Px(image, c1, r0)[b];
    const double p01 = Px(image, c0, r1)[b];
    const double p11 = Px(image, c1, r1)[b];
    const double v = (1.0 - fy) * ((1.0 - fx) * p00 + fx * p10) +
                     fy * ((1.0 - fx) * p01 + fx * p11);
    out[b] = static_cast<std::uint8_t>(ClampTo(static_cast<std::int32_t>(v), 0, 255));
  }
}

inline std::int32_t RefOverlapCost(const std::uint8_t* n, const std::uint8_t* o) {
  const std::int32_t diff =
      (std::abs(n[0] - o[0]) + std::abs(n[1] - o[1]) + std::abs(n[2] - o[2])) / 3;
  std::int32_t cost = (diff * diff) >> 6;
  if (cost > 30) cost = cost + 100 < 800 ? cost + 100 : 800;
  return cost;
}

// ---------------------------------------------------------------------------
// Seam.

inline void RefDilateCosts(std::int32_t* costs, std::int32_t sw, std::int32_t sh, int r) {
  std::vector<std::int32_t> tmp(static_cast<std::size_t>(sw) * sh);
  for (std::int32_t y = 0; y < sh; ++y)
    for (std::int32_t x = 0; x < sw; ++x) {
      std::int32_t m = 0;
      for (std::int32_t xx = std::max(x - r, 0); xx <= std::min(x + r, sw - 1); ++xx)
        m = std::max(m, costs[static_cast<std::size_t>(y) * sw + xx]);
      tmp[static_cast<std::size_t>(y) * sw + x] = m;
    }
  for (std::int32_t y = 0; y < sh; ++y)
    for (std::int32_t x = 0; x < sw; ++x) {
      std::int32_t m = 0;
      for (std::int32_t yy = std::max(y - r, 0); yy <= std::min(y + r, sh - 1); ++yy)
        m = std::max(m, tmp[static_cast<std::size_t>(yy) * sw + x]);
      costs[static_cast<std::size_t>(y) * sw + x] = m;
    }
}

inline bool RefIntersectSegments(std::int32_t x1, std::int32_t y1, std::int32_t x2,
                                 std::int32_t y2, std::int32_t x3, std::int32_t y3,
                                 std::int32_t x4, std::int32_t y4, IntPoint* point,
                                 bool* nearEnd) {
  const std::int32_t den = (x2 - x1) * (y3 - y4) - (y2 - y1) * (x3 - x4);
  if (den == 0) return false;
  const std::int32_t tn = (y3 - y4) * (x3 - x1) - (x3 - x4) * (y3 - y1);
  const std::int32_t un = (x2 - x1) * (y3 - y1) - (y2 - y1) * (x3 - x1);
  const float t = Single(static_cast<double>(tn) / den);
  const float u = Single(static_cast<double>(un) / den);
  if (!(t >= 0 && t <= 1 && u >= 0 && u <= 1)) return false;
  *nearEnd = t < 0.0001 || t > 0.9999;
  // (x2 - x1) * t + x1 with a single-precision operand: single precision.
  const float px = Single(Single(static_cast<float>(x2 - x1) * t) + static_cast<float>(x1));
  const float py = Single(Single(static_cast<float>(y2 - y1) * t) + static_cast<float>(y1));
  point->x = RefFastFloor(px);
  point->y = RefFastFloor(py);
  return true;
}

inline std::int32_t Manhattan(IntPoint p, IntPoint q) {
  return std::abs(p.x - q.x) + std::abs(p.y - q.y);
}

// First strictly farthest pair (i outer, j inner). When every pair has
// distance 0 nothing is strictly farther; the first two points are taken.
inline void RefFarthestPair(const IntPoint* p, int n, IntPoint* s, IntPoint* e) {
  std::int32_t best = 0;
  *s = p[0];
  *e = p[1];
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const std::int32_t d = Manhattan(p[i], p[j]);
      if (d > best) {
        best = d;
        *s = p[i];
        *e = p[j];
      }
    }
}

// Which way the endpoints were chosen, for the tests' coverage checks.
enum class EndpointBranch { SpreadOut, Crossings };

// points has room for n + 16 entries. Returns the final point count.
inline int RefChooseSeamEndpoints(std::int32_t ox0, std::int32_t oy0, const Quad& composedOutline,
                                  std::int32_t sw, std::int32_t sh, const Quad& newOutline,
                                  IntPoint composedCentre, IntPoint newCentre, IntPoint* points,
                                  int n, const std::uint8_t* mask, std::int32_t CW,
                                  std::int32_t offx, std::int32_t offy, IntPoint* start,
                                  IntPoint* end, EndpointBranch* branch = nullptr) {
  std::int32_t spread = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) spread = std::max(spread, Manhattan(points[i], points[j]));
  if (n >= 2 && spread >= n + 1) {
    if (branch) *branch = EndpointBranch::SpreadOut;
    if (n == 2) {
      *start = points[0];
      *end = points[1];
    } else {
      RefFarthestPair(points, n, start, end);
    }
    return n;
  }
  if (branch) *branch = EndpointBranch::Crossings;
  for (int i = 0; i < n; ++i) {
    points[i].x += offx;
    points[i].y += offy;
  }
  for (int l = 0; l < 4; ++l) {
    const IntPoint p1 = newOutline.corner[l];
    const IntPoint p2 = newOutline.corner[(l + 1) % 4];
    for (int m = 0; m < 4; ++m) {
      const IntPoint q1 = composedOutline.corner[m];
      const IntPoint q2 = composedOutline.corner[(m + 1) % 4];
      IntPoint pt;
      bool nearEnd = false;
      if (RefIntersectSegments(p1.x, p1.y, p2.x, p2.y, q1.x, q1.y, q2.x, q2.y, &pt, &nearEnd)) {
        points[n] = pt;
        if (!nearEnd) ++n;
      }
    }
  }
  if (n == 2) {
    *start = points[0];
    *end = points[1];
  } else if (n >= 3) {
    RefFarthestPair(points, n, start, end);
  } else {  // n == 1
    const std::int32_t dx = std::abs(newCentre.x - composedCentre.x);
    const std::int32_t dy = std::abs(newCentre.y - composedCentre.y);
    if (dx < dy) {
      *start = {ox0, oy0 + sh / 2};
      *end = {ox0 + sw - 1, oy0 + sh / 2};
    } else {
      *start = {ox0 + sw / 2, oy0};
      *end = {ox0 + sw / 2, oy0 + sh - 1};
    }
    n = 2;
  }
  // Snap both ends to the nearest open overlap pixel.
  std::int32_t bestStart = 1073741824;
  std::int32_t bestEnd = 1073741824;
  IntPoint snappedStart = *start;
  IntPoint snappedEnd = *end;
  for (std::int32_t y = oy0; y < oy0 + sh; ++y)
    for (std::int32_t x = ox0; x < ox0 + sw; ++x) {
      if (mask[static_cast<std::size_t>(y - offy) * CW + (x - offx)] != 100) continue;
      const IntPoint p{x, y};
      const std::int32_t ds = Manhattan(p, *start);
      if (ds < bestStart) {
        bestStart = ds;
        snappedStart = p;
      }
      const std::int32_t de = Manhattan(p, *end);
      if (de < bestEnd) {
        bestEnd = de;
        snappedEnd = p;
      }
    }
  *start = {snappedStart.x - offx, snappedStart.y - offy};
  *end = {snappedEnd.x - offx, snappedEnd.y - offy};
  return n;
}

inline int RefTraceSeam(const std::int32_t* costs, std::int32_t sw, std::int32_t sh,
                        IntPoint start, IntPoint end, std::uint8_t* mask, std::int32_t CW,
                        std::int32_t /*CH*/, std::int32_t rx, std::int32_t ry) {
  std::int32_t sx = start.x - rx, sy = start.y - ry;
  std::int32_t ex = end.x - rx, ey = end.y - ry;
  // Ends off the rectangle (a crossing one pixel outside it, left where no
  // open pixel was found) would index outside the grids: pulled onto the rim,
  // as the library does.
  sx = ClampTo(sx, 0, sw - 1);
  sy = ClampTo(sy, 0, sh - 1);
  ex = ClampTo(ex, 0, sw - 1);
  ey = ClampTo(ey, 0, sh - 1);
  const std::size_t cells = static_cast<std::size_t>(sw) * sh;
  std::vector<double> dist(cells, 10000000.0);
  std::vector<std::int32_t> pred(cells, -1);
  dist[static_cast<std::size_t>(sy) * sw + sx] = 0.0;

  std::int64_t top = 0, bottom = 0;
  for (std::int32_t y = 0; y < sh / 2; ++y)
    for (std::int32_t x = 0; x < sw; ++x) top += costs[static_cast<std::size_t>(y) * sw + x] >> 8;
  for (std::int32_t y = sh / 2; y < 2 * (sh / 2); ++y)
    for (std::int32_t x = 0; x < sw; ++x)
      bottom += costs[static_cast<std::size_t>(y) * sw + x] >> 8;

  auto relax = [&](std::int32_t x, std::int32_t y) {
    for (std::int32_t yy = std::max(y - 1, 0); yy <= std::min(y + 1, sh - 1); ++yy)
      for (std::int32_t xx = std::max(x - 1, 0); xx <= std::min(x + 1, sw - 1); ++xx) {
        if (xx == x && yy == y) continue;
        const std::size_t ni = static_cast<std::size_t>(yy) * sw + xx;
        const double cand = static_cast<double>(costs[ni]) + dist[static_cast<std::size_t>(y) * sw + x];
        if (cand < dist[ni]) {
          dist[ni] = cand;
          pred[ni] = y * sw + x;
        }
      }
  };
  auto processRow = [&](std::int32_t y) {
    for (std::int32_t x = sx; x >= 0; --x) relax(x, y);
    for (std::int32_t x = 0; x < sw; ++x) relax(x, y);
  };
  if (top <= bottom) {
    for (std::int32_t y = sy; y >= 0; --y) processRow(y);
    for (std::int32_t y = 0; y < sh; ++y) processRow(y);
  } else {
    for (std::int32_t y = sy; y < sh; ++y) processRow(y);
    for (std::int32_t y = sh - 1; y >= 0; --y) processRow(y);
  }
  int count = 0;
  std::int32_t i = ey * sw + ex;
  while (i != -1) {
    // Only pixels of both pictures (open or on a ring) join the seam.
    std::uint8_t& m = mask[static_cast<std::size_t>(ry + i / sw) * CW + (rx + i % sw)];
    if (m == 100 || m == 2 || m == 254) {
      m = 128;
      ++count;
    }
    i = pred[i];
  }
  return count;
}

// ---------------------------------------------------------------------------
// Splitting the overlap.

inline void RefSplitOverlap(std::uint8_t* mask, std::int32_t CW, std::int32_t CH, std::int32_t rx,
                            std::int32_t ry, std::int32_t sw, std::int32_t sh) {
  auto M = [&](std::int32_t x, std::int32_t y) -> std::uint8_t& {
    return mask[static_cast<std::size_t>(y) * CW + x];
  };
  std::int32_t seedX = rx + sw / 2, seedY = ry + sh / 2;
  for (std::int32_t y = ry + sh / 4; y < ry + (3 * sh) / 4; ++y)
    for (std::int32_t x = rx + sw / 4; x < rx + (3 * sw) / 4; ++x)
      if (M(x, y) == 100) {
        seedX = x;
        seedY = y;
      }
  std::vector<std::int64_t> stack;
  auto pushNeighbours = [&](std::int32_t x, std::int32_t y) {
    if (x - 1 >= 0 && M(x - 1, y) == 100) stack.push_back(static_cast<std::int64_t>(y) * CW + x - 1);
    if (x + 1 < CW && M(x + 1, y) == 100) stack.push_back(static_cast<std::int64_t>(y) * CW + x + 1);
    if (y - 1 >= 0 && M(x, y - 1) == 100) stack.push_back(static_cast<std::int64_t>(y - 1) * CW + x);
    if (y + 1 < CH && M(x, y + 1) == 100) stack.push_back(static_cast<std::int64_t>(y + 1) * CW + x);
  };
  pushNeighbours(seedX, seedY);
  while (!stack.empty()) {
    const std::int64_t idx = stack.back();
    stack.pop_back();
    const std::int32_t x = static_cast<std::int32_t>(idx % CW);
    const std::int32_t y = static_cast<std::int32_t>(idx / CW);
    M(x, y) = 200;
    pushNeighbours(x, y);
  }
  std::int32_t openNew = 0, openOld = 0, filledNew = 0, filledOld = 0;
  auto count = [&](int sum) {
    if (sum == 102) ++openNew;
    else if (sum == 354) ++openOld;
    else if (sum == 202) ++filledNew;
    else if (sum == 454) ++filledOld;
  };
  for (std::int32_t y = std::max(ry - 1, 0); y < std::min(ry + sh, CH - 1); ++y)
    for (std::int32_t x = std::max(rx - 1, 0); x < std::min(rx + sw, CW - 1); ++x) {
      count(M(x, y) + M(x + 1, y));
      count(M(x, y) + M(x, y + 1));
    }
  std::uint8_t openLabel = openNew < openOld ? 254 : 2;
  std::uint8_t filledLabel = filledNew < filledOld ? 254 : 2;
  if (openLabel == filledLabel) {
    const std::uint8_t other = openLabel == 254 ? 2 : 254;
    if (std::min(openNew, openOld) < std::min(filledNew, filledOld))
      filledLabel = other;
    else
      openLabel = other;
  }
  const std::size_t all = static_cast<std::size_t>(CW) * CH;
  for (std::size_t i = 0; i < all; ++i)
    if (mask[i] == 100 || mask[i] == 128) mask[i] = openLabel;
  for (std::size_t i = 0; i < all; ++i)
    if (mask[i] == 200) mask[i] = filledLabel;
}

inline void RefSplitOverlapWithoutSeam(std::uint8_t* mask, std::int32_t CW, std::int32_t /*CH*/,
                                       std::int32_t rx, std::int32_t ry, std::int32_t sw,
                                       std::int32_t sh) {
  auto M = [&](std::int32_t x, std::int32_t y) -> std::uint8_t& {
    return mask[static_cast<std::size_t>(y) * CW + x];
  };
  std::int32_t mosaicSide = 0, newSide = 0;
  auto vote = [&](std::uint8_t a, std::uint8_t b) {
    if (a > 200 || b > 200) ++mosaicSide;
    if (a < 100 || b < 100) ++newSide;
  };
  for (std::int32_t cy = ry; cy <= ry + sh - 1; ++cy) vote(M(rx, cy), M(rx + sw - 1, cy));
  for (std::int32_t cx = rx; cx <= rx + sw - 1; ++cx) vote(M(cx, ry), M(cx, ry + sh - 1));
  const std::uint8_t verdict = mosaicSide >= newSide ? 255 : 0;
  for (std::int32_t cy = ry; cy < ry + sh; ++cy)
    for (std::int32_t cx = rx; cx < rx + sw; ++cx)
      if (M(cx, cy) == 100) M(cx, cy) = verdict;
}

// ---------------------------------------------------------------------------
// Blending.

inline std::int32_t RefBlendRadius(std::int32_t width, std::int32_t height) {
  return ClampTo(std::min(width / 20, height / 20), 10, 40);
}

// The warped picture as the reference keeps it: spanning [xmin, xmax] x
// [ymin, ymax] of mosaic coordinates.
inline void RefBlendOverlap(std::int32_t ox0, std::int32_t oy0, std::int32_t sw, std::int32_t sh,
                            Raster* canvas, const std::uint8_t* mask, const Quad& newOutline,
                            std::int32_t offx, std::int32_t offy, RefImage& warped) {
  const std::int32_t xmin = RefMinX(newOutline), xmax = RefMaxX(newOutline);
  const std::int32_t ymin = RefMinY(newOutline), ymax = RefMaxY(newOutline);
  const std::int32_t CW = canvas->width;
  const std::size_t cells = static_cast<std::size_t>(sw) * sh;
  std::vector<std::uint8_t> oldCopy(cells * 4), newCopy(cells * 4), A(cells), B;
  for (std::int32_t uy = 0; uy < sh; ++uy)
    for (std::int32_t ux = 0; ux < sw; ++ux) {
      const std::size_t u = static_cast<std::size_t>(uy) * sw + ux;
      const std::int32_t cx = ox0 + ux - offx, cy = oy0 + uy - offy;
      const std::int32_t wx = ox0 + ux - xmin, wy = oy0 + uy - ymin;
      std::memcpy(&oldCopy[u * 4], Px(canvas, cx, cy), 4);
      std::memcpy(&newCopy[u * 4], warped.at(wx, wy), 4);
      A[u] = mask[static_cast<std::size_t>(cy) * CW + cx];
    }
  // Where only one picture has content the other copy takes it instead of
  // white: the new copy the canvas pixel where the warped pixel lies outside
  // the new picture, the old copy the new picture's pixel where the mask is
  // 1 (new picture alone). Done as a second pass over finished copies.
  for (std::int32_t uy = 0; uy < sh; ++uy)
    for (std::int32_t ux = 0; ux < sw; ++ux) {
      const std::size_t u = static_cast<std::size_t>(uy) * sw + ux;
      const std::int32_t cx = ox0 + ux - offx, cy = oy0 + uy - offy;
      const std::int32_t wx = ox0 + ux - xmin, wy = oy0 + uy - ymin;
      if (!warped.insideAt(wx, wy)) std::memcpy(&newCopy[u * 4], Px(canvas, cx, cy), 4);
      if (A[u] == 1) std::memcpy(&oldCopy[u * 4], warped.at(wx, wy), 4);
    }
  B = A;
  // An overlap under 4 pixels wide or high has an empty quarter-size plane;
  // enlarging it gives zeros, so Ol = Nl = 0 and e = 0 and the blend becomes
  // ((d - 2) O + (254 - d) N) / 252. The library takes the unblurred copies
  // as low bands and e = d there, which is the same value.
  const std::int32_t r = RefBlendRadius(sw, sh) / 3;
  const std::int32_t qw = sw / 4, qh = sh / 4;
  RefResizeBytesBilinear(A, sw, sh, qw, qh);
  RefResizeRasterBilinear(oldCopy, sw, sh, qw, qh);
  RefMaskedGaussianBlur(oldCopy.data(), A.data(), qw, qh, r, 254, 2);
  RefResizeRasterBilinear(oldCopy, qw, qh, sw, sh);
  RefResizeRasterBilinear(newCopy, sw, sh, qw, qh);
  RefMaskedGaussianBlur(newCopy.data(), A.data(), qw, qh, r, 2, 254);
  RefResizeRasterBilinear(newCopy, qw, qh, sw, sh);
  RefGaussianBlurBytes(A.data(), qw, qh, 2 * r);
  RefResizeBytesBilinear(A, qw, qh, sw, sh);
  RefGaussianBlurBytes(B.data(), sw, sh, 20);

  for (std::int32_t y = ymin; y <= ymax; ++y)
    for (std::int32_t x = xmin; x <= xmax; ++x) {
      const std::int32_t cx = x - offx, cy = y - offy;
      // Positions off the canvas are skipped, as in the warp pass.
      if (cx < 0 || cy < 0 || cx >= CW || cy >= canvas->height) continue;
      const std::uint8_t* N = warped.at(x - xmin, y - ymin);
      std::uint8_t* O = Px(canvas, cx, cy);
      const std::uint8_t c = mask[static_cast<std::size_t>(cy) * CW + cx];
      if (c == 2 || c == 254) {
        const std::size_t u = static_cast<std::size_t>(y - oy0) * sw + (x - ox0);
        const std::int32_t d = B[u], e = A[u];
        const std::uint8_t* Ol = &oldCopy[u * 4];
        const std::uint8_t* Nl = &newCopy[u * 4];
        std::uint8_t v[3];
        for (int k = 0; k < 3; ++k) {
          const std::int32_t s = (d - 2) * (O[k] - Ol[k]) + (254 - d) * (N[k] - Nl[k]) +
                                 (e - 2) * Ol[k] + (254 - e) * Nl[k];
          v[k] = static_cast<std::uint8_t>(ClampTo(s / 252, 0, 255));
        }
        O[0] = v[0];
        O[1] = v[1];
        O[2] = v[2];
      } else if (c == 1) {
        O[0] = N[0];
        O[1] = N[1];
        O[2] = N[2];
      }
    }
}

// ---------------------------------------------------------------------------
// The composition step.

inline void RefPlaceReferenceImage(const Raster* reference, Raster* canvas, std::uint8_t* mask,
                                   std::int32_t offx, std::int32_t offy) {
  for (std::int32_t j = 0; j < reference->height; ++j)
    for (std::int32_t i = 0; i < reference->width; ++i) {
      std::memcpy(Px(canvas, i - offx, j - offy), Px(reference, i, j), 4);
      mask[static_cast<std::size_t>(j - offy) * canvas->width + (i - offx)] = 255;
    }
}

// What a step did, for the tests' coverage checks and for finding the first
// point where two implementations part.
struct StepTrace {
  std::int32_t sw = 0, sh = 0;
  int candidates = 0;
  bool seam = false;
  EndpointBranch branch = EndpointBranch::SpreadOut;
  IntPoint start{0, 0}, end{0, 0};
  int pointCount = 0;
  int seamPixels = 0;
  std::vector<std::uint8_t> maskAfterWarp, maskAfterSeam, maskAfterSplit;
  std::vector<std::int32_t> costsAfterWarp;
  std::vector<std::uint8_t> warpedAfterWarp;
  std::vector<IntPoint> candidateList;
};

// nearEdge: the single-precision margin 1.2f is added to the position in
// double precision and compared there (the whole test is evaluated in
// double precision; a single-precision sum rounds up to W for a few
// positions just inside, such as W = 17 and sx = 15.7999992).
inline bool RefNearEdge(float sx, float sy, std::int32_t W, std::int32_t H) {
  const double margin = 1.2f;
  return static_cast<double>(sx) < 1.0 || static_cast<double>(W) <= sx + margin ||
         static_cast<double>(sy) < 1.0 || static_cast<double>(H) <= sy + margin;
}

inline void RefComposeImage(const Raster* image, std::uint8_t* mask, Quad* composedOutline,
                            const AffineTransform& mosaicToImage, Raster* canvas,
                            std::int32_t offx, std::int32_t offy, StepTrace* trace = nullptr) {
  StepTrace localTrace;
  if (!trace) trace = &localTrace;
  const std::int32_t W = image->width, H = image->height;
  const std::int32_t CW = canvas->width, CH = canvas->height;

  // 1. New outline.
  const Quad newOutline = RefNewOutline(W, H, mosaicToImage);
  const std::int32_t xmin = RefMinX(newOutline), xmax = RefMaxX(newOutline);
  const std::int32_t ymin = RefMinY(newOutline), ymax = RefMaxY(newOutline);

  // 2. Centres and the overlap rectangle.
  const std::int32_t cminx = RefMinX(*composedOutline), cmaxx = RefMaxX(*composedOutline);
  const std::int32_t cminy = RefMinY(*composedOutline), cmaxy = RefMaxY(*composedOutline);
  const IntPoint composedCentre{(cmaxx + cminx) / 2, (cmaxy + cminy) / 2};
  const IntPoint newCentre{(xmax + xmin) / 2, (ymax + ymin) / 2};
  const std::int32_t ox0 = std::max(xmin, cminx), ox1 = std::min(xmax, cmaxx);
  const std::int32_t oy0 = std::max(ymin, cminy), oy1 = std::min(ymax, cmaxy);
  const std::int32_t sw = ox1 - ox0 + 1, sh = oy1 - oy0 + 1;
  const bool hasOverlapRect = sw >= 1 && sh >= 1;
  trace->sw = sw;
  trace->sh = sh;

  // 3. Records.
  std::vector<std::int32_t> costs(hasOverlapRect ? static_cast<std::size_t>(sw) * sh : 0, 1000);
  RefImage warped;
  warped.width = xmax - xmin + 1;
  warped.height = ymax - ymin + 1;
  warped.pixels.assign(static_cast<std::size_t>(warped.width) * warped.height * 4, 0xFF);
  warped.inside.assign(static_cast<std::size_t>(warped.width) * warped.height, 0);
  std::vector<IntPoint> points(5000 + 16);
  int n = 0;

  // 4. Warp pass.
  const double lowMargin = -0.49f;
  for (std::int32_t y = ymin; y <= ymax; ++y)
    for (std::int32_t x = xmin; x <= xmax; ++x) {
      const std::int32_t cx = x - offx, cy = y - offy;
      // Positions off the canvas have no mask byte or pixel: skipped, as the
      // library does (the job sizes the canvas so that this cannot happen).
      if (cx < 0 || cy < 0 || cx >= CW || cy >= CH) continue;
      const FloatPoint s = RefTransformPoint(mosaicToImage, static_cast<float>(x),
                                             static_cast<float>(y));
      const std::size_t mi = static_cast<std::size_t>(cy) * CW + cx;
      const bool wasComposed = mask[mi] == 255;
      const bool inside = static_cast<double>(s.x) > lowMargin &&
                          static_cast<double>(s.x) < static_cast<double>(W) &&
                          static_cast<double>(s.y) > lowMargin &&
                          static_cast<double>(s.y) < static_cast<double>(H);
      std::uint8_t N[4] = {0, 0, 0, 0};
      std::uint8_t O[4] = {0, 0, 0, 0};
      if (inside) {
        RefSampleBilinear(image, s.x, s.y, N);
        std::memcpy(warped.at(x - xmin, y - ymin), N, 4);
        warped.inside[static_cast<std::size_t>(y - ymin) * warped.width + (x - xmin)] = 1;
        mask[mi] = 1;
      }
      if (wasComposed) std::memcpy(O, Px(canvas, cx, cy), 4);
      if (!(wasComposed && inside)) continue;
      const std::int32_t ux = x - ox0, uy = y - oy0;
      if (ux < 0 || uy < 0 || ux >= sw || uy >= sh) {
        // A mosaic pixel outside the composed outline's box (only with a
        // box that does not hold the mosaic): keeps the mosaic, as the
        // library does.
        mask[mi] = 255;
        continue;
      }
      costs[static_cast<std::size_t>(uy) * sw + ux] = RefOverlapCost(N, O);
      mask[mi] = 100;
      auto freeAt = [&](std::int32_t xx, std::int32_t yy) {
        const std::uint8_t m = mask[static_cast<std::size_t>(yy) * CW + xx];
        return m == 0 || m == 1;
      };
      const bool onBorder = (cy + 1 == CH || freeAt(cx, cy + 1)) ||
                            (cx + 1 == CW || freeAt(cx + 1, cy)) ||
                            (cy == 0 || freeAt(cx, cy - 1)) || (cx == 0 || freeAt(cx - 1, cy));
      const bool nearEdge = RefNearEdge(s.x, s.y, W, H);
      if (onBorder && nearEdge && n < 5000) points[n++] = {cx, cy};
      if (onBorder) mask[mi] = 2;
      if (nearEdge) mask[mi] = 254;
      if (onBorder || nearEdge) {
        for (std::int32_t k = 0; k <= 9; ++k) {
          costs[static_cast<std::size_t>(std::min(uy + k, sh - 1)) * sw + ux] = 1000;
          costs[static_cast<std::size_t>(std::max(uy - k, 0)) * sw + ux] = 1000;
          costs[static_cast<std::size_t>(uy) * sw + std::min(ux + k, sw - 1)] = 1000;
          costs[static_cast<std::size_t>(uy) * sw + std::max(ux - k, 0)] = 1000;
        }
      }
    }
  trace->candidates = n;
  trace->maskAfterWarp.assign(mask, mask + static_cast<std::size_t>(CW) * CH);
  trace->costsAfterWarp = costs;
  trace->warpedAfterWarp = warped.pixels;
  trace->candidateList.assign(points.begin(), points.begin() + n);

  if (hasOverlapRect) {
    // 5. Seam and sides.
    const std::int32_t rx = ox0 - offx, ry = oy0 - offy;
    if (n >= 1) {
      trace->seam = true;
      RefDilateCosts(costs.data(), sw, sh, 3);
      IntPoint start, end;
      trace->pointCount =
          RefChooseSeamEndpoints(ox0, oy0, *composedOutline, sw, sh, newOutline, composedCentre,
                                 newCentre, points.data(), n, mask, CW, offx, offy, &start, &end,
                                 &trace->branch);
      trace->start = start;
      trace->end = end;
      trace->seamPixels = RefTraceSeam(costs.data(), sw, sh, start, end, mask, CW, CH, rx, ry);
      trace->maskAfterSeam.assign(mask, mask + static_cast<std::size_t>(CW) * CH);
      RefSplitOverlap(mask, CW, CH, rx, ry, sw, sh);
    } else {
      RefSplitOverlapWithoutSeam(mask, CW, CH, rx, ry, sw, sh);
    }
    trace->maskAfterSplit.assign(mask, mask + static_cast<std::size_t>(CW) * CH);
    // 6. Blend.
    RefBlendOverlap(ox0, oy0, sw, sh, canvas, mask, newOutline, offx, offy, warped);
  } else {
    // Boxes that miss have no overlap: the new picture is copied where it
    // alone covers the canvas (the library's choice for this case).
    for (std::int32_t y = ymin; y <= ymax; ++y)
      for (std::int32_t x = xmin; x <= xmax; ++x) {
        const std::int32_t cx = x - offx, cy = y - offy;
        if (cx < 0 || cy < 0 || cx >= CW || cy >= CH) continue;
        if (mask[static_cast<std::size_t>(cy) * CW + cx] != 1) continue;
        std::memcpy(Px(canvas, cx, cy), warped.at(x - xmin, y - ymin), 3);
      }
  }

  // 7. Coverage.
  for (std::size_t i = 0; i < static_cast<std::size_t>(CW) * CH; ++i)
    if (mask[i] != 0) mask[i] = 255;

  // 8. Outline.
  *composedOutline = RefQuadFromBounds(std::min(xmin, cminx), std::max(xmax, cmaxx),
                                       std::min(ymin, cminy), std::max(ymax, cmaxy));
}

}  // namespace reference_compose
