// The geometry kernel: six-float affine transforms, integer outlines (quads)
// and the shared float-to-integer rule. Plain records and free functions;
// nothing allocates, nothing fails.
//
// Coordinates are pixel coordinates: x is the column, y the row (growing
// downward), and the pixel in column i, row j sits at (i, j).
#pragma once

#include <cstdint>

// Maps (x, y) to (a*x + b*y + c, d*x + e*y + f). Estimation fills it as a
// similarity (e = a, d = -b). Variables are named for their frames
// (imageToMosaic, mosaicToImage), so a wrong composition reads wrong.
struct AffineTransform {
  float a, b, c, d, e, f;
};

struct IntPoint {
  std::int32_t x, y;
};

struct FloatPoint {
  float x, y;
};

// Corners (x0, y0), (x1, y0), (x1, y1), (x0, y1): clockwise on screen when
// x0 <= x1 and y0 <= y1. Mapping keeps the order, so corners k and k+1 mod 4
// stay edges.
struct Quad {
  IntPoint corner[4];
};

// v truncated toward zero. A value outside the 32-bit range (or NaN) gives
// -2^31, as the x86 conversion instruction does, instead of undefined
// behaviour; only a broken transform produces such values.
inline std::int32_t TruncateToInt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<std::int32_t>(v);
  return INT32_MIN;
}

// v truncated toward zero, minus 1 when v < 0 (so -2.0 gives -3). Out of
// range the subtraction wraps, as it does in the machine's integer unit.
inline std::int32_t FastFloor(float v) {
  const std::int32_t t = TruncateToInt32(v);
  return v < 0.0f ? static_cast<std::int32_t>(static_cast<std::uint32_t>(t) - 1u) : t;
}

// Each coordinate evaluated as (a*x + b*y) + c in double precision, then
// stored as a float.
FloatPoint TransformPoint(const AffineTransform& t, float x, float y);
// The same, truncated toward zero (not FastFloor). Inline: it runs once per
// pair in every estimation trial and once per canvas pixel in composition.
inline IntPoint TransformPointInt(const AffineTransform& t, std::int32_t x, std::int32_t y) {
  const double dx = x, dy = y;
  IntPoint p;
  p.x = TruncateToInt32((t.a * dx + t.b * dy) + t.c);
  p.y = TruncateToInt32((t.d * dx + t.e * dy) + t.f);
  return p;
}
// TransformPointInt on points[0 .. n-1], in place.
void TransformPointsInt(IntPoint* points, const AffineTransform& t, int n);
inline void TransformQuad(Quad* quad, const AffineTransform& t) {
  TransformPointsInt(quad->corner, t, 4);
}
// Writes the identity; returns 0.
int SetIdentity(AffineTransform* t);
// Closed-form inverse; out must differ from t. A singular transform gives
// non-finite elements, not an error. Returns 0.
int InvertTransform(const AffineTransform& t, AffineTransform* out);
// Note the order: both x bounds, then both y bounds.
void QuadFromBounds(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1, Quad* out);

// Extrema over n points: minima start from 2^30, maxima from -2^30, and a
// point replaces the value only when strictly beyond it.
std::int32_t QuadMinX(const IntPoint* points, int n);
std::int32_t QuadMaxX(const IntPoint* points, int n);
std::int32_t QuadMinY(const IntPoint* points, int n);
std::int32_t QuadMaxY(const IntPoint* points, int n);
inline std::int32_t QuadMinX(const Quad& q) { return QuadMinX(q.corner, 4); }
inline std::int32_t QuadMaxX(const Quad& q) { return QuadMaxX(q.corner, 4); }
inline std::int32_t QuadMinY(const Quad& q) { return QuadMinY(q.corner, 4); }
inline std::int32_t QuadMaxY(const Quad& q) { return QuadMaxY(q.corner, 4); }

// Bounding box of a quad of width x height image pixels, (0..w-1, 0..h-1),
// mapped through t.
Quad ImageOutline(std::int32_t width, std::int32_t height, const AffineTransform& t);
// The axis-aligned box holding both quads' boxes.
Quad UnionBox(const Quad& p, const Quad& q);
