/*
 * Pins the exact numeric behaviour of 2D affine mapping, from float-to-integer conversion up to
 * the boxes around mapped images. A transform is written as two rows, so x' = a*x + b*y + c and y'
 * = d*x + e*y + f. Integer bounds become four corners, the transform moves those corners, and the
 * extrema functions read the resulting box back. Many expectations are exact because rounding
 * direction and out-of-range results are part of what callers get. The tests share no state and
 * can run in any order.
 */
#include "geometry/affine_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FastFloorTest, TruncatesThenStepsDownForNegatives) {
  struct Case {
    float v;
    std::int32_t expected;
  };
  // The step down depends only on the sign, so this is not a true floor: -2.5 truncates to -2 and
  // becomes -3, but the whole number -2.0 also becomes -3. Negative zero does not compare below
  // zero and stays 0.
  const Case cases[] = {
      {2.7f, 2},   {2.0f, 2},   {-0.5f, -1},     {-2.0f, -3}, {-2.5f, -3},
      {0.0f, 0},   {-0.0f, 0},  {0.999f, 0},     {-1e-7f, -1}, {1048575.5f, 1048575},
      {-1048575.5f, -1048576},
  };
  for (const Case& c : cases) EXPECT_EQ(FastFloor(c.v), c.expected) << c.v;
}

TEST(FastFloorTest, OutOfRangeValuesAreDefined) {
  // No undefined conversion: the x86 "integer indefinite" value, and the
  // step down wraps as integer arithmetic does.
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::quiet_NaN()), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(3e9), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(-3e9), INT32_MIN);
  // The range check applies to the truncated value: 2147483647.9 drops its fraction and still
  // fits. INT32_MIN is therefore ambiguous, being both a valid result and the out-of-range marker.
  EXPECT_EQ(TruncateToInt32(2147483647.9), 2147483647);
  EXPECT_EQ(TruncateToInt32(-2147483648.9), INT32_MIN);
  EXPECT_EQ(FastFloor(std::numeric_limits<float>::infinity()), INT32_MIN);
  // The conversion gives INT32_MIN, and the step down for a negative input wraps it to INT32_MAX.
  // Positive infinity takes no step, so it stays at INT32_MIN.
  EXPECT_EQ(FastFloor(-3e9f), INT32_MAX);
}

TEST(TransformPointTest, IntegerMappingTruncatesTowardZero) {
  AffineTransform identity;
  EXPECT_EQ(SetIdentity(&identity), 0);
  const IntPoint same = TransformPointInt(identity, -17, 42);
  EXPECT_EQ(same.x, -17);
  EXPECT_EQ(same.y, 42);

  const AffineTransform half{1, 0, -0.5f, 0, 1, -0.5f};
  IntPoint p = TransformPointInt(half, 0, 0);
  EXPECT_EQ(p.x, 0);  // -0.5 truncates to 0, not -1
  EXPECT_EQ(p.y, 0);
  p = TransformPointInt(half, 3, 3);
  EXPECT_EQ(p.x, 2);
  EXPECT_EQ(p.y, 2);

  // Truncation is symmetric about zero: -3.7 gives -3 and 3.7 gives 3, where FastFloor would give
  // -4 for the first.
  const AffineTransform shift{1, 0, -3.7f, 0, 1, 3.7f};
  p = TransformPointInt(shift, 0, 0);
  EXPECT_EQ(p.x, -3);
  EXPECT_EQ(p.y, 3);

  // A transform that sends the point out of the integer range.
  const AffineTransform huge{1e30f, 0, 0, 0, 1, 0};
  EXPECT_EQ(TransformPointInt(huge, 5, 0).x, INT32_MIN);
}

TEST(TransformPointTest, EvaluatesInDoubleBeforeRoundingToFloat) {
  // (x + y) + c with x = 2^24: in floats the sum would lose both ones.
  const AffineTransform t{1, 1, 1, 0, 0, 0.25f};
  // In float, 16777216 + 1 rounds back to 16777216, and so does adding c. The double sum 16777218
  // is exactly representable as a float, so the final rounding loses nothing.
  const FloatPoint p = TransformPoint(t, 16777216.0f, 1.0f);
  EXPECT_EQ(p.x, 16777218.0f);
  EXPECT_EQ(p.y, 0.25f);

  const AffineTransform rotate{0, -1, 10, 1, 0, -5};
  const FloatPoint q = TransformPoint(rotate, 2.5f, 4.0f);
  EXPECT_EQ(q.x, 6.0f);
  EXPECT_EQ(q.y, -2.5f);
}

TEST(TransformPointTest, PointsAreMappedInPlaceInOrder) {
  Quad quad;
  // Arguments run min x, max x, min y, max y. Here x' = y + 100 and y' = 50 - x, so corner (9, 4)
  // lands on (104, 41). Corners keep their index, so after a turn corner 0 need not hold the
  // minima.
  QuadFromBounds(0, 9, 0, 4, &quad);
  const AffineTransform t{0, 1, 100, -1, 0, 50};  // quarter turn plus offset
  TransformQuad(&quad, t);
  const IntPoint expected[4] = {{100, 50}, {100, 41}, {104, 41}, {104, 50}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(quad.corner[k].x, expected[k].x) << k;
    EXPECT_EQ(quad.corner[k].y, expected[k].y) << k;
  }

  IntPoint two[2] = {{1, 2}, {3, 4}};
  TransformPointsInt(two, AffineTransform{1, 0, 1, 0, 1, 1}, 1);  // only the first
  EXPECT_EQ(two[0].x, 2);
  EXPECT_EQ(two[1].x, 3);
}

void ExpectTransform(const AffineTransform& t, const float (&expected)[6], float tolerance) {
  // EXPECT_NEAR checks the difference, so a tolerance of zero still accepts -0.0 for 0, while a
  // NaN element fails.
  const float got[6] = {t.a, t.b, t.c, t.d, t.e, t.f};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], expected[k], tolerance) << "element " << k;
}

TEST(InvertTransformTest, IdentityAndTranslation) {
  AffineTransform identity, out;
  SetIdentity(&identity);
  EXPECT_EQ(InvertTransform(identity, &out), 0);
  ExpectTransform(out, {1, 0, 0, 0, 1, 0}, 0.0f);

  EXPECT_EQ(InvertTransform(AffineTransform{1, 0, 12.5f, 0, 1, -7}, &out), 0);
  ExpectTransform(out, {1, 0, -12.5f, 0, 1, 7}, 0.0f);
}

TEST(InvertTransformTest, TwiceGivesBackTheTransform) {
  const float angle = 0.3f, scale = 0.85f;
  const AffineTransform t{scale * std::cos(angle), scale * std::sin(angle), 37.25f,
                          -scale * std::sin(angle), scale * std::cos(angle), -140.5f};
  AffineTransform inverse, back;
  InvertTransform(t, &inverse);
  InvertTransform(inverse, &back);
  ExpectTransform(back, {t.a, t.b, t.c, t.d, t.e, t.f}, 1e-4f);

  // The inverse undoes the mapping.
  const FloatPoint p = TransformPoint(t, 20.0f, 30.0f);
  const FloatPoint q = TransformPoint(inverse, p.x, p.y);
  EXPECT_NEAR(q.x, 20.0f, 1e-4f);
  EXPECT_NEAR(q.y, 30.0f, 1e-4f);
}

TEST(InvertTransformTest, SingularTransformGivesNonFiniteElements) {
  AffineTransform out;
  // The determinant is 1*4 - 2*2 = 0, yet the return value is still 0. Callers have to check the
  // elements themselves to detect a singular transform.
  EXPECT_EQ(InvertTransform(AffineTransform{1, 2, 0, 2, 4, 0}, &out), 0);
  EXPECT_FALSE(std::isfinite(out.a));
  EXPECT_FALSE(std::isfinite(out.e));
}

TEST(QuadTest, FromBoundsAndExtrema) {
  Quad quad;
  QuadFromBounds(0, 99, 0, 49, &quad);
  const IntPoint expected[4] = {{0, 0}, {99, 0}, {99, 49}, {0, 49}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(quad.corner[k].x, expected[k].x);
    EXPECT_EQ(quad.corner[k].y, expected[k].y);
  }
  EXPECT_EQ(QuadMinX(quad), 0);
  EXPECT_EQ(QuadMaxX(quad), 99);
  EXPECT_EQ(QuadMinY(quad), 0);
  EXPECT_EQ(QuadMaxY(quad), 49);

  const IntPoint tilted[4] = {{-5, 7}, {20, -3}, {11, 30}, {-8, 12}};
  EXPECT_EQ(QuadMinX(tilted, 4), -8);
  EXPECT_EQ(QuadMaxX(tilted, 4), 20);
  EXPECT_EQ(QuadMinY(tilted, 4), -3);
  EXPECT_EQ(QuadMaxY(tilted, 4), 30);
  // The smallest x, -8, belongs to the fourth point, so a count of 2 leaves -5.
  EXPECT_EQ(QuadMinX(tilted, 2), -5);  // only the first n points count
}

TEST(QuadTest, EmptyListGivesStartValues) {
  const IntPoint none[1] = {{0, 0}};
  // The searches start at plus and minus 2^30, which is also what an empty list returns. A minimum
  // can never come out above 2^30, nor a maximum below -2^30.
  EXPECT_EQ(QuadMinX(none, 0), 1073741824);
  EXPECT_EQ(QuadMinY(none, 0), 1073741824);
  EXPECT_EQ(QuadMaxX(none, 0), -1073741824);
  EXPECT_EQ(QuadMaxY(none, 0), -1073741824);
  // Points beyond the start values never replace them.
  const IntPoint far[1] = {{2000000000, -2000000000}};
  EXPECT_EQ(QuadMinX(far, 1), 1073741824);
  EXPECT_EQ(QuadMaxY(far, 1), -1073741824);
}

TEST(QuadTest, OutlineAndUnionBox) {
  const Quad moved = ImageOutline(100, 50, AffineTransform{1, 0, 30, 0, 1, -10});
  EXPECT_EQ(QuadMinX(moved), 30);
  EXPECT_EQ(QuadMaxX(moved), 129);
  EXPECT_EQ(QuadMinY(moved), -10);
  EXPECT_EQ(QuadMaxY(moved), 39);

  AffineTransform identity;
  SetIdentity(&identity);
  // Bounds are inclusive, so a 100 x 50 image spans 0..99 and 0..49. Joined with 30..129 and
  // -10..39, the box runs from (0, -10) at corner 0 to (129, 49) at corner 2.
  const Quad both = UnionBox(ImageOutline(100, 50, identity), moved);
  EXPECT_EQ(both.corner[0].x, 0);
  EXPECT_EQ(both.corner[0].y, -10);
  EXPECT_EQ(both.corner[2].x, 129);
  EXPECT_EQ(both.corner[2].y, 49);
}

}  // namespace
