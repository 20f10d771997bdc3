/*
 * Applies and inverts 2D affine maps held as six floats, and derives corner quads and axis-aligned
 * bounds from integer points. Arithmetic runs in double precision and is rounded to float on
 * storing. An image size becomes a quad through its inclusive bounds and is then transformed; two
 * such quads merge into one upright box by comparing their coordinate extrema. No state is kept
 * between calls.
 */
#include "geometry/affine_transform.h"

FloatPoint TransformPoint(const AffineTransform& t, float x, float y) {
  const double dx = x, dy = y;
  FloatPoint p;
  // A product of two floats is exact in double, so rounding comes only from the sums and the final
  // narrowing.
  p.x = static_cast<float>((t.a * dx + t.b * dy) + t.c);
  p.y = static_cast<float>((t.d * dx + t.e * dy) + t.f);
  return p;
}

void TransformPointsInt(IntPoint* points, const AffineTransform& t, int n) {
  // Both coordinates are read before the element is overwritten, which lets the array be
  // transformed in place.
  for (int i = 0; i < n; ++i) points[i] = TransformPointInt(t, points[i].x, points[i].y);
}

int SetIdentity(AffineTransform* t) {
  *t = AffineTransform{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  return 0;
}

// Works on local copies of all six coefficients, so out may point to t itself. Scale 2 with offset
// (10, 6) has determinant 4, so k = 0.25 and the result is scale 0.5 with offset (-5, -3).
int InvertTransform(const AffineTransform& t, AffineTransform* out) {
  // The reciprocal of the determinant is rounded to a float first; every
  // product is then formed in double precision from floats.
  const double a = t.a, b = t.b, c = t.c, d = t.d, e = t.e, f = t.f;
  const float k = static_cast<float>(1.0 / (a * e - b * d));
  const double dk = k;
  out->a = static_cast<float>(e * dk);
  out->b = static_cast<float>(-b * dk);
  out->c = static_cast<float>((b * f - c * e) * dk);
  out->d = static_cast<float>(-d * dk);
  out->e = static_cast<float>(a * dk);
  out->f = static_cast<float>((c * d - a * f) * dk);
  return 0;
}

// Corners run around the perimeter, so neighbouring indices share an edge; the bounds are stored
// as given, without sorting.
void QuadFromBounds(std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1, Quad* out) {
  out->corner[0] = IntPoint{x0, y0};
  out->corner[1] = IntPoint{x1, y0};
  out->corner[2] = IntPoint{x1, y1};
  out->corner[3] = IntPoint{x0, y1};
}

namespace {

// What the extrema of an empty list of points are.
constexpr std::int32_t kEmptyMinimum = 1073741824;
constexpr std::int32_t kEmptyMaximum = -1073741824;

// The member pointer selects the coordinate, letting one loop serve x and y. An empty list yields
// a minimum above its maximum.
std::int32_t Smallest(const IntPoint* points, int n, std::int32_t IntPoint::*axis) {
  std::int32_t v = kEmptyMinimum;
  for (int i = 0; i < n; ++i)
    if (points[i].*axis < v) v = points[i].*axis;
  return v;
}

std::int32_t Largest(const IntPoint* points, int n, std::int32_t IntPoint::*axis) {
  std::int32_t v = kEmptyMaximum;
  for (int i = 0; i < n; ++i)
    if (points[i].*axis > v) v = points[i].*axis;
  return v;
}

}  // namespace

std::int32_t QuadMinX(const IntPoint* points, int n) { return Smallest(points, n, &IntPoint::x); }
std::int32_t QuadMaxX(const IntPoint* points, int n) { return Largest(points, n, &IntPoint::x); }
std::int32_t QuadMinY(const IntPoint* points, int n) { return Smallest(points, n, &IntPoint::y); }
std::int32_t QuadMaxY(const IntPoint* points, int n) { return Largest(points, n, &IntPoint::y); }

Quad ImageOutline(std::int32_t width, std::int32_t height, const AffineTransform& t) {
  Quad q;
  // Bounds are inclusive: 640 x 480 starts as corners (0, 0) to (639, 479).
  QuadFromBounds(0, width - 1, 0, height - 1, &q);
  TransformQuad(&q, t);
  return q;
}

// The result is upright even when the inputs are rotated; x spans -5..10 and 3..20 give -5..20.
Quad UnionBox(const Quad& p, const Quad& q) {
  Quad out;
  const std::int32_t minX = QuadMinX(p) < QuadMinX(q) ? QuadMinX(p) : QuadMinX(q);
  const std::int32_t maxX = QuadMaxX(p) > QuadMaxX(q) ? QuadMaxX(p) : QuadMaxX(q);
  const std::int32_t minY = QuadMinY(p) < QuadMinY(q) ? QuadMinY(p) : QuadMinY(q);
  const std::int32_t maxY = QuadMaxY(p) > QuadMaxY(q) ? QuadMaxY(p) : QuadMaxY(q);
  QuadFromBounds(minX, maxX, minY, maxY, &out);
  return out;
}
