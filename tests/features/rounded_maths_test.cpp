#include "features/rounded_maths.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "features/scale_space.h"

namespace {

std::uint32_t BitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float FloatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float LibraryExp(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

float LibraryAtan2PlusTwoPi(float y, float x) {
  return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)) +
                            static_cast<double>(kFeatureTwoPi));
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Floats whose bit patterns are evenly spread from `from` to `to` (both of
// one sign).
std::vector<float> SpreadFloats(float from, float to, int count) {
  std::vector<float> values;
  const std::uint32_t a = BitsOf(from), b = BitsOf(to);
  const std::uint32_t lo = a < b ? a : b, span = (a < b ? b : a) - lo;
  for (int i = 0; i <= count; ++i)
    values.push_back(FloatFromBits(lo + static_cast<std::uint32_t>(
                                            static_cast<std::uint64_t>(span) * i / count)));
  return values;
}

TEST(RoundedMathsTest, ExpAsFloatMatchesTheLibraryExpression) {
  // The arguments feature extraction gives it (about [-6, 0]) densely, the
  // range the approximation serves and beyond more sparsely, and the edges.
  std::vector<float> inputs = SpreadFloats(-0.0f, -6.0f, 150000);
  for (float x : SpreadFloats(-0.0f, -128.0f, 100000)) inputs.push_back(x);
  for (float x : SpreadFloats(0.0f, 64.0f, 20000)) inputs.push_back(x);
  for (float x : SpreadFloats(64.0f, FLT_MAX, 1000)) inputs.push_back(x);
  for (float x : SpreadFloats(-128.0f, -FLT_MAX, 1000)) inputs.push_back(x);
  const float edges[] = {0.0f, -0.0f, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-30f,
                         -1e-30f, -87.0f, 88.0f, std::nextafter(-87.0f, -kInf),
                         std::nextafter(88.0f, kInf), -87.33655f, -103.27893f, -103.97208f,
                         88.72284f, 88.72283f, -1.5625f, -6.0f, kInf, -kInf, kNaN};
  for (float x : edges) inputs.push_back(x);
  int mismatches = 0;
  for (float x : inputs)
    if (BitsOf(ExpAsFloat(x)) != BitsOf(LibraryExp(x)) && ++mismatches <= 5)
      ADD_FAILURE() << "exp(" << std::hexfloat << x << "): " << ExpAsFloat(x) << " against "
                    << LibraryExp(x);
  EXPECT_EQ(mismatches, 0) << "of " << inputs.size();
}

TEST(RoundedMathsTest, Atan2PlusAsFloatMatchesTheLibraryExpression) {
  std::vector<std::pair<float, float>> pairs;  // (y, x)
  // Gradients of pixel values: halved differences on a grid of both signs.
  for (int i = -300; i <= 300; ++i)
    for (int j = -300; j <= 300; j += 2) pairs.emplace_back(i / 510.0f, j / 680.0f);
  // Mixed magnitudes, deterministic.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 32);
  };
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t r = next();
    const float y = std::ldexp(1.0f + (next() >> 9) * 0x1p-23f, static_cast<int>(r % 60) - 30);
    const float x = std::ldexp(1.0f + (next() >> 9) * 0x1p-23f, static_cast<int>((r >> 8) % 60) - 30);
    pairs.emplace_back((r & 0x10000) ? -y : y, (r & 0x20000) ? -x : x);
  }
  // Edges: zeros of both signs, |x| = |y|, subnormals, huge, infinite, NaN.
  const float values[] = {0.0f,    -0.0f,  1.0f,  -1.0f,        0.5f,          -3.0f,
                          FLT_MIN, -FLT_TRUE_MIN, FLT_TRUE_MIN,  FLT_MAX,       -FLT_MAX,
                          1e-30f,  -1e30f, kInf,  -kInf,         kNaN};
  for (float y : values)
    for (float x : values) pairs.emplace_back(y, x);
  int mismatches = 0;
  for (const auto& [y, x] : pairs)
    if (BitsOf(Atan2PlusAsFloat(y, x, kFeatureTwoPi)) != BitsOf(LibraryAtan2PlusTwoPi(y, x)) &&
        ++mismatches <= 5)
      ADD_FAILURE() << "atan2(" << std::hexfloat << y << ", " << x
                    << ") + 2pi: " << Atan2PlusAsFloat(y, x, kFeatureTwoPi) << " against "
                    << LibraryAtan2PlusTwoPi(y, x);
  EXPECT_EQ(mismatches, 0) << "of " << pairs.size();
}

// Inputs whose results lie close above the midpoint of two floats: the
// approximation's interval straddles it, so the library expression decides,
// and its float is the upper one (the lower end of the interval rounds
// down).
TEST(RoundedMathsTest, NearMidpointsTheLibraryDecides) {
  using namespace rounded_maths_detail;
  float rounded;
  const float x = -0x1.010e64p-1f;
  EXPECT_FALSE(RoundsToOneFloat(ApproximateExp(x), &rounded));
  EXPECT_EQ(ExpAsFloat(x), 0x1.35e75cp-1f);
  EXPECT_EQ(ExpAsFloat(x), LibraryExp(x));

  const float gy = -0x1.1b9b9cp-1f, gx = -0x1.272728p-4f;
  EXPECT_FALSE(RoundsToOneFloat(ApproximateAtan2(gy, gx) + kFeatureTwoPi, &rounded));
  EXPECT_EQ(Atan2PlusAsFloat(gy, gx, kFeatureTwoPi), 0x1.255052p+2f);
  EXPECT_EQ(Atan2PlusAsFloat(gy, gx, kFeatureTwoPi), LibraryAtan2PlusTwoPi(gy, gx));
}

}  // namespace
