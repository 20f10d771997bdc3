// exp and atan2 of feature extraction, rounded to single precision, without
// the library call in nearly every case and with the same bits as it.
//
// Feature extraction takes exp and atan2 in double precision and keeps only
// the float the double result rounds to. The library's double result is
// within one unit in the last place (ulp) of the exact value (glibc's and
// the Windows runtime's alike), but its last bits are its own. So the
// routines here compute their own double approximation y, within 3 ulps of
// the exact value, and look at the doubles within kRoundingMargin (8192)
// ulps of y: the library's result is among them, both errors being far
// smaller than the margin. When all of them round to the same float (no
// midpoint between two floats lies within the margin), the library's
// result does too, and that float is returned. Otherwise (about once in
// 2^15 calls) the library expression itself is evaluated, as it is for
// inputs outside the range the approximation is written for (NaN,
// infinities, extreme magnitudes, both atan2 arguments zero). The result
// is thus the library expression's bit for bit, on every platform,
// whatever its last bit. (Rounding to nearest is assumed throughout, as
// everywhere in the library.)
//
// Only basic double operations are used (no fused multiply-add: the build
// keeps -ffp-contract=off, and SSE2 arithmetic on 32-bit x86), so the
// approximation is the same on every build; its accuracy is what makes it
// safe, not its bits.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rounded_maths_detail {

// Half the width of the interval around the approximation, in units in the
// last place of the double: 2^13 ulps, a relative 2^-40 to 2^-39, against
// approximation errors below 3 ulps and library errors below 1 ulp.
constexpr std::uint64_t kRoundingMargin = 1u << 13;
// A double's fraction bits that a float lacks, and their value at the
// midpoint between two floats.
constexpr std::uint64_t kFloatLowBits = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kFloatMidpoint = std::uint64_t{1} << 28;

// exp's argument reduction x = k ln2/64 + r: 64/ln2, ln2/64 as a head of
// 29 bits and its tail, and 1.5 * 2^52, whose sum with x * 64/ln2 holds k
// in its low bits; the Taylor coefficients of exp(r) - 1 to degree 5.
constexpr double kExpSixtyfourOverLn2 = 0x1.71547652b82fep+6;
constexpr double kExpStepHead = 0x1.62e42ffp-7;
constexpr double kExpStepTail = -0x1.718432ap-41;
constexpr double kExpShift = 0x1.8p52;
constexpr double kExpC2 = 1.0 / 2, kExpC3 = 1.0 / 6, kExpC4 = 1.0 / 24, kExpC5 = 1.0 / 120;
// The arguments whose exp the approximation serves.
constexpr float kExpLowest = -87.0f, kExpHighest = 88.0f;

// 2^(j/64), j = 0 .. 63, and atan(j/64), j = 0 .. 64, each the double
// nearest the exact value.
extern const double kExp2Sixtyfourths[64];
extern const double kAtanSixtyfourths[65];

// The library expressions themselves, out of line (the rare path).
float LibraryExpAsFloat(float x);
float LibraryAtan2PlusAsFloat(float y, float x, double offset);

// The float every double within kRoundingMargin ulps of y rounds to, in
// *out; false when some of them round to another float. y and its float
// must be normal numbers (of either sign). A double rounds to a float by
// its low 29 fraction bits, the ones a float lacks: up below the midpoint
// 2^28, down above it (a tie goes to the even float). Only midpoints
// separate doubles of different roundings (a float itself, a power of two
// included, is one's own rounding on both sides), so the doubles within
// the margin round alike unless those bits lie within the margin of 2^28.
inline bool RoundsToOneFloat(double y, float* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  *out = static_cast<float>(y);
  return ((bits - kFloatMidpoint + kRoundingMargin) & kFloatLowBits) >= 2 * kRoundingMargin;
}

// Where the approximations serve: exp for x in [-87, 88] (its float is a
// normal number; NaN fails the test), atan2 for finite arguments not both
// zero, the sum with the offset of a magnitude in [2, 2^100].
inline bool ExpApproximates(float x) { return x >= kExpLowest && x <= kExpHighest; }
inline bool Atan2Approximates(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  return ax <= FLT_MAX && ay <= FLT_MAX && (ax > 0 || ay > 0);
}
inline bool SumApproximates(double sum) { return std::fabs(sum) >= 2 && std::fabs(sum) <= 0x1p100; }

// exp(x) in double for x in [-87, 88], the argument and error bound below.
inline double ApproximateExp(float x) {
  const double xd = x;
  // shifted = 1.5 * 2^52 + k: its bits are those of 1.5 * 2^52 plus k.
  const double shifted = xd * kExpSixtyfourOverLn2 + kExpShift;
  std::uint64_t shiftedBits;
  std::memcpy(&shiftedBits, &shifted, sizeof shiftedBits);
  const double kd = shifted - kExpShift;
  const double r = (xd - kd * kExpStepHead) - kd * kExpStepTail;
  // exp(r) - 1 to degree 5, the terms paired (Estrin's scheme).
  const double r2 = r * r;
  const double p = r + (r2 * (kExpC2 + r * kExpC3) + (r2 * r2) * (kExpC4 + r * kExpC5));
  // 2^m * 2^(j/64) with j = k mod 64 and m = floor(k/64): the bits of 1.5 *
  // 2^52 are a multiple of 64 whose 64th has its low 12 bits clear, so
  // (bits >> 6) << 52 is m << 52 modulo 2^64, and added to the table
  // entry's bits (exponent field 1023) it makes the exponent 1023 + m.
  const std::uint64_t j = shiftedBits & 63u;
  std::uint64_t scaleBits;
  std::memcpy(&scaleBits, &kExp2Sixtyfourths[j], sizeof scaleBits);
  scaleBits += (shiftedBits >> 6) << 52;
  double scale;
  std::memcpy(&scale, &scaleBits, sizeof scale);
  return scale + scale * p;
}

// atan2(y, x) in double for finite x and y not both zero, the argument and
// error bound below.
inline double ApproximateAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const bool steep = ay > ax;
  const float a = steep ? ax : ay, b = steep ? ay : ax;
  // The index from a single-precision quotient in [0, 1]: any j within one
  // half of 64 a/b plus a hair keeps |d| small.
  const int j = static_cast<int>(a / b * 64 + 0.5f);
  const double c = j * (1.0 / 64);
  const double d = (static_cast<double>(a) - c * b) / (static_cast<double>(b) + c * a);
  const double d2 = d * d;
  const double atanRatio =
      kAtanSixtyfourths[j] + (d + d * d2 * (-1.0 / 3 + d2 * (1.0 / 5 + d2 * (-1.0 / 7))));
  constexpr double kPi = 0x1.921fb54442d18p+1;
  constexpr double kHalfPi = 0x1.921fb54442d18p+0;
  double angle = steep ? kHalfPi - atanRatio : atanRatio;
  if (x < 0) angle = kPi - angle;
  return std::signbit(y) ? -angle : angle;
}

}  // namespace rounded_maths_detail

// static_cast<float>(std::exp(static_cast<double>(x))), bit for bit.
//
// For x in [-87, 88]: x = (64 m + j) ln2/64 + r with k =
// 64 m + j the integer nearest x * 64/ln2 and |r| <= ln2/128 (plus a hair),
// so exp(x) = 2^m * 2^(j/64) * exp(r).
// - k: x * 64/ln2 (|.| < 2^13) plus and minus 1.5 * 2^52 rounds it to an
//   integer (round-to-nearest double arithmetic); any near integer would do.
// - r = x - k ln2/64 with ln2/64 split in a 29-bit head, whose product with
//   k is exact, and a tail: the error of r is below 2^-56 absolute (k times
//   the split's error of 2^-70, and the roundings).
// - exp(r) - 1 by its Taylor polynomial of degree 5: the remainder is below
//   |r|^6/720 < 2^-54.6; the rounding of the coefficients and of the
//   polynomial's steps adds below 2^-59.
// - 2^m 2^(j/64) (1 + p) as s + s p with s = 2^m 2^(j/64) (its exponent
//   set directly, no overflow nor underflow of double in this range): the
//   table entry's 2^-53, the sum's rounding 2^-53, s p's below 2^-59.
// Total relative error below 2^-51.3, 3 ulps, far inside the margin.
inline float ExpAsFloat(float x) {
  using namespace rounded_maths_detail;
  float rounded;
  if (ExpApproximates(x) && RoundsToOneFloat(ApproximateExp(x), &rounded)) return rounded;
  return LibraryExpAsFloat(x);
}

// static_cast<float>(std::atan2(static_cast<double>(y),
// static_cast<double>(x)) + offset), bit for bit, for finite x and y not
// both zero and a sum of magnitude in [2, 2^100] (feature extraction adds
// 2*pi); anything else takes the library expression.
//
// With a = min(|x|, |y|) and b = max(|x|, |y|), atan(a/b) is found from
// the nearest of 65 points c = j/64: atan(a/b) = atan(c) + atan(d) with
// d = (a/b - c)/(1 + c a/b) = (a - c b)/(b + c a), |d| <= 1/128 plus a hair.
// a and b are floats and c has 7 bits: c b and c a are exact, and so are
// a - c b and b + c a (for j > 0, a >= b/128 roughly, so the operands'
// bits span at most 40 places), leaving d's one rounding (2^-53 relative).
// atan(d) by d - d^3/3 + d^5/5 - d^7/7, remainder below |d|^9/9 < 2^-66.
// atan(a/b) then carries below 2^-52.9 absolute (table entry 2^-54, the sum
// 2^-54, the rest below 2^-60); the octants as atan2 takes them (pi/2 - .,
// pi - ., the sign of y including a negative zero) add the roundings of
// pi/2 and pi and of two subtractions, in all below 2^-50.5 absolute. The
// sum with offset adds half an ulp: against a sum of magnitude >= 2 the
// total is below 2.2 ulps of the sum, the library's below 1.5.
inline float Atan2PlusAsFloat(float y, float x, double offset) {
  using namespace rounded_maths_detail;
  if (Atan2Approximates(y, x)) {
    const double sum = ApproximateAtan2(y, x) + offset;
    float rounded;
    if (SumApproximates(sum) && RoundsToOneFloat(sum, &rounded)) return rounded;
  }
  return LibraryAtan2PlusAsFloat(y, x, offset);
}
