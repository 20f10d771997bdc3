#include "features/descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "features/rounded_maths.h"
#include "features/scale_space.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if !defined(__SSE2__)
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
#endif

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

#if defined(__SSE2__)
namespace {

// The window's samples go through in pieces of a row of up to kPiece
// samples: first every quantity of a sample that needs no other sample, four
// samples at a time in SSE2 lanes, each lane with the single-precision and
// double-precision operations of the plain loop in its order (no fused
// operation: the build keeps -ffp-contract=off), so the same bits; then the
// contributions are added into the bins one sample after the other, in the
// order of the plain loop (rows, then columns), so every bin sums its
// contributions in the same order and holds the same float.
constexpr int kPiece = 64;

// The cells of the grid with a ring of one cell around it (cell indices -3
// ... 2 in u and v): the grid's bins are the inner 4 x 4 cells. A sample in
// the window reaches cells bu and bu + 1 with bu in [-3, 1] (likewise for v),
// so every contribution has a bin and none needs a test; those that fall in
// the ring are dropped, as the plain loop drops them.
constexpr int kRingCells = 6;
constexpr int kRingRow = kRingCells * 8;

// The samples of a piece, at their offsets from its first column: whether
// each lies in the window (bit i of taken), where its eight contributions go
// (the first bin of the cell bu, bv and the two orientation bins) and how
// much they are, indexed by du * 4 + dv * 2 + dt.
struct PieceSamples {
  std::uint64_t taken;
  alignas(16) int cell[kPiece];
  alignas(16) int firstBin[kPiece];
  alignas(16) int secondBin[kPiece];
  alignas(16) float weight[8][kPiece];
};
static_assert(kPiece <= 64, "one bit of taken per sample");

inline __m128 AbsLanes(__m128 a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }

// floor(u - 0.5) for u in [-2.5, 2.5): -3 plus a one for each of -1.5,
// -0.5, 0.5 and 1.5 that u reaches (an all-ones comparison lane is -1).
inline __m128i HalfStepsBelow(__m128 u) {
  const __m128i reached = _mm_add_epi32(
      _mm_add_epi32(_mm_castps_si128(_mm_cmpge_ps(u, _mm_set1_ps(-1.5f))),
                    _mm_castps_si128(_mm_cmpge_ps(u, _mm_set1_ps(-0.5f)))),
      _mm_add_epi32(_mm_castps_si128(_mm_cmpge_ps(u, _mm_set1_ps(0.5f))),
                    _mm_castps_si128(_mm_cmpge_ps(u, _mm_set1_ps(1.5f)))));
  return _mm_sub_epi32(_mm_set1_epi32(-3), reached);
}

// ExpAsFloat of the two low lanes of x, in the two low lanes, as double
// lanes: the operations of ApproximateExp in its order. Bit i of
// *needsLibrary is set where lane i's result is not known to be the
// library's (out of range, or near a midpoint between two floats): the
// caller takes ExpAsFloat itself there.
inline __m128 ExpLanes(__m128 x, int* needsLibrary) {
  using namespace rounded_maths_detail;
  const __m128d xd = _mm_cvtps_pd(x);
  const __m128d shift = _mm_set1_pd(kExpShift);
  const __m128d shifted = _mm_add_pd(_mm_mul_pd(xd, _mm_set1_pd(kExpSixtyfourOverLn2)), shift);
  const __m128i shiftedBits = _mm_castpd_si128(shifted);
  const __m128d kd = _mm_sub_pd(shifted, shift);
  const __m128d r = _mm_sub_pd(_mm_sub_pd(xd, _mm_mul_pd(kd, _mm_set1_pd(kExpStepHead))),
                               _mm_mul_pd(kd, _mm_set1_pd(kExpStepTail)));
  const __m128d r2 = _mm_mul_pd(r, r);
  const __m128d p = _mm_add_pd(
      r, _mm_add_pd(
             _mm_mul_pd(r2, _mm_add_pd(_mm_set1_pd(kExpC2), _mm_mul_pd(r, _mm_set1_pd(kExpC3)))),
             _mm_mul_pd(_mm_mul_pd(r2, r2),
                        _mm_add_pd(_mm_set1_pd(kExpC4), _mm_mul_pd(r, _mm_set1_pd(kExpC5))))));
  const int j0 = _mm_cvtsi128_si32(shiftedBits) & 63;
  const int j1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(shiftedBits, _MM_SHUFFLE(3, 2, 3, 2))) & 63;
  const __m128d entries =
      _mm_loadh_pd(_mm_load_sd(&kExp2Sixtyfourths[j0]), &kExp2Sixtyfourths[j1]);
  const __m128i scaleBits = _mm_add_epi64(_mm_castpd_si128(entries),
                                          _mm_slli_epi64(_mm_srli_epi64(shiftedBits, 6), 52));
  const __m128d scale = _mm_castsi128_pd(scaleBits);
  const __m128d y = _mm_add_pd(scale, _mm_mul_pd(scale, p));
  // RoundsToOneFloat on the low 29 bits, which the low 32 of each double
  // hold: (bits - midpoint + margin) & low bits >= 2 * margin.
  const __m128i low = _mm_and_si128(
      _mm_add_epi32(_mm_castpd_si128(y),
                    _mm_set1_epi32(static_cast<int>(kRoundingMargin) - static_cast<int>(kFloatMidpoint))),
      _mm_set1_epi32(static_cast<int>(kFloatLowBits)));
  const __m128i near = _mm_cmplt_epi32(low, _mm_set1_epi32(2 * static_cast<int>(kRoundingMargin)));
  // Lanes 0 and 2 hold the low halves; the range test as ExpApproximates.
  const __m128 inRange =
      _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(kExpLowest)), _mm_cmple_ps(x, _mm_set1_ps(kExpHighest)));
  const int nearMask = _mm_movemask_ps(_mm_castsi128_ps(near));
  *needsLibrary = ((nearMask & 1) | ((nearMask >> 1) & 2) | (~_mm_movemask_ps(inRange) & 3));
  return _mm_cvtpd_ps(y);
}

// The window samples of row ey, columns xi + dx for dx in [dxFirst,
// dxFirst + n), n <= kPiece, into *out.
void WeighPiece(const float* row, int xi, int dxFirst, int n, float x, float ey, float theta,
                float st, float ct, float cell, PieceSamples* out) {
  const __m128 ct4 = _mm_set1_ps(ct), negSt4 = _mm_set1_ps(-st), cell4 = _mm_set1_ps(cell);
  const __m128 stEy = _mm_set1_ps(st * ey), ctEy = _mm_set1_ps(ct * ey);
  const __m128 low = _mm_set1_ps(-2.5f), high = _mm_set1_ps(2.5f);
  const __m128 twoPi = _mm_set1_ps(kFeatureTwoPi), theta4 = _mm_set1_ps(theta);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  out->taken = 0;
  for (int k = 0; k < n; k += 4) {
    const int lanes = std::min(4, n - k);
    const int column = xi + dxFirst + k;
    // (modulus, angle) pairs of the four columns; past the piece's end zero
    // pairs, whose lanes are then left out.
    __m128 pairs0, pairs1;
    if (lanes == 4) {
      pairs0 = _mm_loadu_ps(row + 2 * column);
      pairs1 = _mm_loadu_ps(row + 2 * column + 4);
    } else {
      alignas(16) float tail[8] = {};
      std::copy(row + 2 * column, row + 2 * (column + lanes), tail);
      pairs0 = _mm_load_ps(tail);
      pairs1 = _mm_load_ps(tail + 4);
    }
    const __m128 modulus = _mm_shuffle_ps(pairs0, pairs1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 angle = _mm_shuffle_ps(pairs0, pairs1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 ex = _mm_sub_ps(
        _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(column), _mm_set_epi32(3, 2, 1, 0))),
        _mm_set1_ps(x));
    const __m128 u = _mm_div_ps(_mm_add_ps(_mm_mul_ps(ct4, ex), stEy), cell4);
    const __m128 v = _mm_div_ps(_mm_add_ps(_mm_mul_ps(negSt4, ex), ctEy), cell4);
    // Only samples with u and v in [-2.5, 2.5) reach a cell of the grid (see
    // the plain loop below); the others are left out.
    const __m128 inWindow =
        _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(u, low), _mm_cmplt_ps(u, high)),
                   _mm_and_ps(_mm_cmpge_ps(v, low), _mm_cmplt_ps(v, high)));
    const int taken = _mm_movemask_ps(inWindow) & ((1 << lanes) - 1);
    if (taken == 0) continue;
    out->taken |= static_cast<std::uint64_t>(taken) << k;
    // The relative angle: RemainderOfTwoPi is the difference itself inside
    // (-2*pi, 2*pi); elsewhere it is taken lane by lane.
    __m128 t = _mm_sub_ps(theta4, angle);
    const __m128 plain = _mm_and_ps(_mm_cmplt_ps(t, twoPi), _mm_cmpgt_ps(t, _mm_sub_ps(zero, twoPi)));
    if ((_mm_movemask_ps(plain) & taken) != taken) {
      alignas(16) float lane[4];
      _mm_store_ps(lane, t);
      for (float& value : lane) value = RemainderOfTwoPi(value);
      t = _mm_load_ps(lane);
    }
    const __m128 negative = _mm_cmplt_ps(t, zero);
    t = _mm_or_ps(_mm_andnot_ps(negative, t), _mm_and_ps(negative, _mm_add_ps(t, twoPi)));
    const __m128 nt = _mm_div_ps(_mm_mul_ps(_mm_set1_ps(8.0f), t), twoPi);
    const __m128 exponent = _mm_div_ps(
        _mm_xor_ps(_mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v)), _mm_set1_ps(-0.0f)),
        _mm_set1_ps(8.0f));
    int libraryLow, libraryHigh;
    const __m128 gLow = ExpLanes(exponent, &libraryLow);
    const __m128 gHigh = ExpLanes(_mm_movehl_ps(exponent, exponent), &libraryHigh);
    __m128 g = _mm_movelh_ps(gLow, gHigh);
    if (((libraryLow | (libraryHigh << 2)) & taken) != 0) {
      alignas(16) float lane[4], arg[4];
      _mm_store_ps(lane, g);
      _mm_store_ps(arg, exponent);
      for (int i = 0; i < 4; ++i)
        if ((((libraryLow | (libraryHigh << 2)) & taken) >> i) & 1) lane[i] = ExpAsFloat(arg[i]);
      g = _mm_load_ps(lane);
    }
    // bu = floor(u - 0.5), u - 0.5 in double precision as in the plain
    // loop, is -3 plus the count of -1.5, -0.5, 0.5 and 1.5 that u reaches
    // (u lies in [-2.5, 2.5) here; the double subtraction is exact, or for
    // |u| below 2^-29 too far from an integer to round across one), and fu =
    // u - (bu + 0.5), there in double stored as a float, is the same float
    // in single precision (the double difference is exact, or for |u| below
    // 2^-29 rounds to 0.5 either way). Checked for every float u in the
    // interval. Likewise for v.
    const __m128i bu = HalfStepsBelow(u), bv = HalfStepsBelow(v);
    const __m128 fu = _mm_sub_ps(u, _mm_add_ps(_mm_cvtepi32_ps(bu), _mm_set1_ps(0.5f)));
    const __m128 fv = _mm_sub_ps(v, _mm_add_ps(_mm_cvtepi32_ps(bv), _mm_set1_ps(0.5f)));
    // nt floored in single precision (nt >= 0: the truncation, one lower
    // where it lies above nt, as FloorToInt).
    const __m128i btTruncated = _mm_cvttps_epi32(nt);
    const __m128i bt = _mm_add_epi32(
        btTruncated, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(btTruncated), nt)));
    const __m128 ft = _mm_sub_ps(nt, _mm_cvtepi32_ps(bt));
    const __m128 strength = _mm_mul_ps(g, modulus);
    // 1 - du - f: the integer 1 - du as a float minus f.
    const __m128 wu[2] = {AbsLanes(_mm_sub_ps(one, fu)), AbsLanes(_mm_sub_ps(zero, fu))};
    const __m128 wv[2] = {AbsLanes(_mm_sub_ps(one, fv)), AbsLanes(_mm_sub_ps(zero, fv))};
    const __m128 wt[2] = {AbsLanes(_mm_sub_ps(one, ft)), AbsLanes(_mm_sub_ps(zero, ft))};
    for (int du = 0; du <= 1; ++du) {
      const __m128 su = _mm_mul_ps(strength, wu[du]);
      for (int dv = 0; dv <= 1; ++dv) {
        const __m128 suv = _mm_mul_ps(su, wv[dv]);
        for (int dt = 0; dt <= 1; ++dt)
          _mm_store_ps(out->weight[du * 4 + dv * 2 + dt] + k, _mm_mul_ps(suv, wt[dt]));
      }
    }
    // Cell (bu, bv) of the ringed grid; orientation bins bt and bt + 1
    // modulo 8 (bt in [0, 8]: a relative angle rounded up to 2*pi lands in
    // bin 8, which is bin 0).
    const __m128i three = _mm_set1_epi32(3), seven = _mm_set1_epi32(7);
    const __m128i cu = _mm_add_epi32(bu, three), cv = _mm_add_epi32(bv, three);
    const __m128i cellIndex = _mm_add_epi32(
        _mm_add_epi32(_mm_slli_epi32(cv, 5), _mm_slli_epi32(cv, 4)), _mm_slli_epi32(cu, 3));
    _mm_store_si128(reinterpret_cast<__m128i*>(out->cell + k), cellIndex);
    _mm_store_si128(reinterpret_cast<__m128i*>(out->firstBin + k), _mm_and_si128(bt, seven));
    _mm_store_si128(reinterpret_cast<__m128i*>(out->secondBin + k),
                    _mm_and_si128(_mm_add_epi32(bt, _mm_set1_epi32(1)), seven));
  }
}

// The contributions of the piece's samples, one sample after the other.
void AddPiece(const PieceSamples& samples, int n, float* ring) {
  for (int i = 0; i < n; ++i) {
    if (!((samples.taken >> i) & 1)) continue;
    float* c = ring + samples.cell[i];
    const int b0 = samples.firstBin[i], b1 = samples.secondBin[i];
    c[b0] += samples.weight[0][i];
    c[b1] += samples.weight[1][i];
    c[kRingRow + b0] += samples.weight[2][i];
    c[kRingRow + b1] += samples.weight[3][i];
    c[8 + b0] += samples.weight[4][i];
    c[8 + b1] += samples.weight[5][i];
    c[kRingRow + 8 + b0] += samples.weight[6][i];
    c[kRingRow + 8 + b1] += samples.weight[7][i];
  }
}

}  // namespace
#endif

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
  const int yFirst = std::max(-radius, 1 - yi), yLast = std::min(radius, h - 2 - yi);
  const int xFirst = std::max(-radius, 1 - xi), xLast = std::min(radius, w - 2 - xi);
#if defined(__SSE2__)
  float ring[kRingCells * kRingRow] = {};
  PieceSamples samples;
  for (int dy = yFirst; dy <= yLast; ++dy) {
    const float ey = static_cast<float>(yi + dy) - y;
    const float* row = field + 2 * static_cast<std::size_t>(yi + dy) * w;
    int rowFirst = xFirst, rowLast = xLast;
    GridSpan(ct, st, ey, x, xi, cell, &rowFirst, &rowLast);
    for (int dx = rowFirst; dx <= rowLast; dx += kPiece) {
      const int n = std::min(kPiece, rowLast - dx + 1);
      WeighPiece(row, xi, dx, n, x, ey, theta, st, ct, cell, &samples);
      AddPiece(samples, n, ring);
    }
  }
  for (int cv = 0; cv < 4; ++cv)
    for (int cu = 0; cu < 4; ++cu)
      std::copy(ring + (cv + 1) * kRingRow + (cu + 1) * 8, ring + (cv + 1) * kRingRow + (cu + 2) * 8,
                values + cv * 32 + cu * 8);
#else
  std::fill(values, values + kDescriptorLength, 0.0f);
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
#endif
  NormalizeDescriptor(values);
}
