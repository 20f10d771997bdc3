// The build must keep every double -> float rounding the code asks for, also
// once small functions are inlined into each other. These cases map an image
// corner through an inverse computed in the same function; a compiler that
// drops the rounding of the inverse's elements moves the corner by one.
#include <gtest/gtest.h>

#include "geometry/affine_transform.h"

namespace {

// The inverse and the mapping written out in one function, as an optimiser
// sees them after inlining.
IntPoint InvertAndMap(const AffineTransform& t, std::int32_t x, std::int32_t y) {
  const double a = t.a, b = t.b, c = t.c, d = t.d, e = t.e, f = t.f;
  const float k = static_cast<float>(1.0 / (a * e - b * d));
  const double dk = k;
  AffineTransform inverse;
  inverse.a = static_cast<float>(e * dk);
  inverse.b = static_cast<float>(-b * dk);
  inverse.c = static_cast<float>((b * f - c * e) * dk);
  inverse.d = static_cast<float>(-d * dk);
  inverse.e = static_cast<float>(a * dk);
  inverse.f = static_cast<float>((c * d - a * f) * dk);
  const double dx = x, dy = y;
  return IntPoint{static_cast<std::int32_t>((inverse.a * dx + inverse.b * dy) + inverse.c),
                  static_cast<std::int32_t>((inverse.d * dx + inverse.e * dy) + inverse.f)};
}

struct Case {
  AffineTransform t;
  std::int32_t x, y;
};

TEST(FloatRounding, SurvivesInlining) {
  const Case cases[] = {
      {{0x1.2d14e4p+0f, 0x1.17c1bep-4f, -0x1.f2cp+9f, -0x1.17c1bep-4f, 0x1.2d14e4p+0f, 0x1.42p+6f}, 1141, 3},
      {{0x1.9fe5cap-1f, 0x1.eecbfap-6f, -0x1.a0cp+9f, -0x1.eecbfap-6f, 0x1.9fe5cap-1f, -0x1.5f4p+9f}, 1760, 69},
      {{0x1.9d4952p-1f, 0x1.7f62b6p-4f, -0x1.aaa666p+9f, -0x1.7f62b6p-4f, 0x1.9d4952p-1f, -0x1.f0cccep+7f}, 2196, 2563},
  };
  for (const Case& c : cases) {
    // The library's functions live in another file, so their roundings
    // cannot be merged away with the caller's.
    AffineTransform inverse;
    InvertTransform(c.t, &inverse);
    const IntPoint expected = TransformPointInt(inverse, c.x, c.y);
    const IntPoint got = InvertAndMap(c.t, c.x, c.y);
    EXPECT_EQ(got.x, expected.x) << c.x << "," << c.y;
    EXPECT_EQ(got.y, expected.y) << c.x << "," << c.y;
  }
}

}  // namespace
