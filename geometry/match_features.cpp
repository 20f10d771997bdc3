#include "geometry/match_features.h"

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/checked_alloc.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if IS_WIDE_LANES
#include <immintrin.h>
#endif

namespace {

// Values of the range that extraction produces (0..511) and far beyond it:
// within 0..2047 a value and the difference of two values fit in 16 bits,
// and 128 squares or products stay below 2^29, so the 16-bit lanes below
// compute exactly the same sums as DescriptorDistance.
constexpr std::int32_t kMaxLaneValue = 2047;

// Tiles of the i/j loops: one tile of second-list descriptors (64 x 256
// bytes) stays in the first-level cache while a tile of first-list rows is
// compared against it.
constexpr int kTileA = 32;
constexpr int kTileB = 64;

// Squared distance on 16-bit lanes. The 16-bit difference squared and
// widened to 32 bits is the pattern compilers turn into multiply-add
// instructions (pmaddwd on x86). Exact: at most 128 * 511^2 = 33,423,488.
inline std::int32_t LaneDistance(const std::int16_t* a, const std::int16_t* b) {
  std::int32_t sum = 0;
  for (int k = 0; k < kDescriptorLength; ++k) {
    const std::int16_t d = static_cast<std::int16_t>(a[k] - b[k]);
    sum += d * d;
  }
  return sum;
}

#if defined(__SSE2__)
// Four distances from one first-list descriptor: each 8-lane block of `a`
// is loaded once and compared against the same block of four second-list
// descriptors; pmaddwd squares the 16-bit differences and adds them in
// pairs into 32-bit sums, which is exact for these ranges.
inline void LaneDistances4(const std::int16_t* a, const std::int16_t* b, std::size_t stride,
                           std::int32_t out[4]) {
  const std::int16_t* b0 = b;
  const std::int16_t* b1 = b + stride;
  const std::int16_t* b2 = b + 2 * stride;
  const std::int16_t* b3 = b + 3 * stride;
  __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
  __m128i s2 = _mm_setzero_si128(), s3 = _mm_setzero_si128();
  for (int k = 0; k < kDescriptorLength; k += 8) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i d0 = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + k)));
    const __m128i d1 = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + k)));
    const __m128i d2 = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b2 + k)));
    const __m128i d3 = _mm_sub_epi16(va, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b3 + k)));
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(d0, d0));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(d1, d1));
    s2 = _mm_add_epi32(s2, _mm_madd_epi16(d2, d2));
    s3 = _mm_add_epi32(s3, _mm_madd_epi16(d3, d3));
  }
  // Horizontal sums of the four accumulators at once.
  const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
  const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
  const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sums);
}

// The squared distance as |a|^2 + |b|^2 - 2 a.b: an identity of integers,
// and every term is exact here (each at most 128 * 2047^2 < 2^29, so the
// sum of the squares and twice the product stay below 2^31). The dot
// products need one multiply-add per eight lanes where the differences
// need a subtraction too, and two first-list rows share each load of four
// second-list descriptors: eight distances from six loads and eight
// pmaddwd per eight lanes.
inline void LaneDistances2x4(const std::int16_t* a0, const std::int16_t* a1, const std::int16_t* b,
                             std::size_t stride, std::int32_t normA0, std::int32_t normA1,
                             const std::int32_t* normsB, std::int32_t out0[4], std::int32_t out1[4]) {
  const std::int16_t* b0 = b;
  const std::int16_t* b1 = b + stride;
  const std::int16_t* b2 = b + 2 * stride;
  const std::int16_t* b3 = b + 3 * stride;
  __m128i s00 = _mm_setzero_si128(), s01 = s00, s02 = s00, s03 = s00;
  __m128i s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  auto load = [](const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (int k = 0; k < kDescriptorLength; k += 8) {
    const __m128i va = load(a0 + k), vb = load(a1 + k);
    const __m128i w0 = load(b0 + k), w1 = load(b1 + k), w2 = load(b2 + k), w3 = load(b3 + k);
    s00 = _mm_add_epi32(s00, _mm_madd_epi16(va, w0));
    s01 = _mm_add_epi32(s01, _mm_madd_epi16(va, w1));
    s02 = _mm_add_epi32(s02, _mm_madd_epi16(va, w2));
    s03 = _mm_add_epi32(s03, _mm_madd_epi16(va, w3));
    s10 = _mm_add_epi32(s10, _mm_madd_epi16(vb, w0));
    s11 = _mm_add_epi32(s11, _mm_madd_epi16(vb, w1));
    s12 = _mm_add_epi32(s12, _mm_madd_epi16(vb, w2));
    s13 = _mm_add_epi32(s13, _mm_madd_epi16(vb, w3));
  }
  auto sums = [](__m128i t0, __m128i t1, __m128i t2, __m128i t3) {
    const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1));
    const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(t2, t3), _mm_unpackhi_epi32(t2, t3));
    return _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
  };
  const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(normsB));
  auto distances = [&nb](std::int32_t normA, __m128i dots) {
    return _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(normA), nb), _mm_slli_epi32(dots, 1));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out0), distances(normA0, sums(s00, s01, s02, s03)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), distances(normA1, sums(s10, s11, s12, s13)));
}

#if IS_WIDE_LANES
__attribute__((target("avx2"))) inline __m256i Load16(const std::int16_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Four sums of eight lanes each into one register of four sums.
__attribute__((target("avx2"))) inline __m128i Sums4(__m256i t0, __m256i t1, __m256i t2,
                                                     __m256i t3) {
  const __m256i t01 = _mm256_add_epi32(_mm256_unpacklo_epi32(t0, t1), _mm256_unpackhi_epi32(t0, t1));
  const __m256i t23 = _mm256_add_epi32(_mm256_unpacklo_epi32(t2, t3), _mm256_unpackhi_epi32(t2, t3));
  const __m256i s = _mm256_add_epi32(_mm256_unpacklo_epi64(t01, t23), _mm256_unpackhi_epi64(t01, t23));
  return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// LaneDistances2x4 for `count` second-list descriptors (a multiple of four)
// with AVX2: sixteen lanes per multiply-add, the same exact integer sums in
// another order, so the same distances. out0[m] and out1[m] are the
// distances of rows a0 and a1 to descriptor m.
__attribute__((target("avx2"))) void LaneDistances2xNAvx2(
    const std::int16_t* a0, const std::int16_t* a1, const std::int16_t* b, std::size_t stride,
    std::int32_t normA0, std::int32_t normA1, const std::int32_t* normsB, int count,
    std::int32_t* out0, std::int32_t* out1) {
  for (int j = 0; j < count; j += 4) {
    const std::int16_t* b0 = b + static_cast<std::size_t>(j) * stride;
    const std::int16_t* b1 = b0 + stride;
    const std::int16_t* b2 = b1 + stride;
    const std::int16_t* b3 = b2 + stride;
    __m256i s00 = _mm256_setzero_si256(), s01 = s00, s02 = s00, s03 = s00;
    __m256i s10 = s00, s11 = s00, s12 = s00, s13 = s00;
    for (int k = 0; k < kDescriptorLength; k += 16) {
      const __m256i va = Load16(a0 + k), vb = Load16(a1 + k);
      const __m256i w0 = Load16(b0 + k), w1 = Load16(b1 + k), w2 = Load16(b2 + k);
      const __m256i w3 = Load16(b3 + k);
      s00 = _mm256_add_epi32(s00, _mm256_madd_epi16(va, w0));
      s01 = _mm256_add_epi32(s01, _mm256_madd_epi16(va, w1));
      s02 = _mm256_add_epi32(s02, _mm256_madd_epi16(va, w2));
      s03 = _mm256_add_epi32(s03, _mm256_madd_epi16(va, w3));
      s10 = _mm256_add_epi32(s10, _mm256_madd_epi16(vb, w0));
      s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(vb, w1));
      s12 = _mm256_add_epi32(s12, _mm256_madd_epi16(vb, w2));
      s13 = _mm256_add_epi32(s13, _mm256_madd_epi16(vb, w3));
    }
    const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(normsB + j));
    const __m128i d0 = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(normA0), nb),
                                     _mm_slli_epi32(Sums4(s00, s01, s02, s03), 1));
    const __m128i d1 = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(normA1), nb),
                                     _mm_slli_epi32(Sums4(s10, s11, s12, s13), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + j), d0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + j), d1);
  }
}
#endif

#else
inline void LaneDistances4(const std::int16_t* a, const std::int16_t* b, std::size_t stride,
                           std::int32_t out[4]) {
  for (int m = 0; m < 4; ++m) out[m] = LaneDistance(a, b + m * stride);
}
#endif

// Squared norms of the descriptors in lanes (exact in 32 bits, see above).
void LaneNorms(const std::int16_t* lanes, int count, std::int32_t* norms) {
  for (int i = 0; i < count; ++i) {
    const std::int16_t* v = lanes + static_cast<std::size_t>(i) * kDescriptorLength;
    std::int32_t sum = 0;
    for (int k = 0; k < kDescriptorLength; ++k) sum += v[k] * v[k];
    norms[i] = sum;
  }
}

// Copies the descriptors into 16-bit lanes; false when a value lies outside
// 0..kMaxLaneValue (then the exact 32-bit distance is used instead).
bool ToLanes(const Feature* features, int count, std::int16_t* lanes) {
  for (int i = 0; i < count; ++i) {
    const std::int32_t* in = features[i].descriptor;
    std::int16_t* out = lanes + static_cast<std::size_t>(i) * kDescriptorLength;
    for (int k = 0; k < kDescriptorLength; ++k) {
      if (in[k] < 0 || in[k] > kMaxLaneValue) return false;
      out[k] = static_cast<std::int16_t>(in[k]);
    }
  }
  return true;
}

// Offer hands one distance (i, j) to row i's running best and to column j's;
// only a strictly smaller distance replaces either.
inline void Offer(int i, int j, std::int32_t d, std::int32_t* bestOfRow, std::int32_t* bestIndex,
                  std::int32_t* columnDistance, std::int32_t* columnBest) {
  if (d < *bestOfRow) {
    *bestOfRow = d;
    *bestIndex = j;
  }
  if (d < columnDistance[j]) {
    columnDistance[j] = d;
    columnBest[j] = i;
  }
}

// Offer for the four columns j .. j + 3 of row i, in that order.
inline void OfferFour(int i, int j, const std::int32_t d[4], std::int32_t* bestOfRow,
                      std::int32_t* bestIndex, std::int32_t* columnDistance,
                      std::int32_t* columnBest) {
  for (int m = 0; m < 4; ++m) Offer(i, j + m, d[m], bestOfRow, bestIndex, columnDistance, columnBest);
}

// Nearest neighbours of every row (first-list feature) and every column
// (second-list feature). The tiles visit, for a fixed row, the columns in
// ascending order and, for a fixed column, the rows in ascending order, and
// only a strictly smaller distance replaces the candidate: the smallest
// index wins every tie, exactly as a scan of the full table would.
// Rows are numbered from 0 here; firstRow is the number of row 0 in the
// whole list, which is what columnBest records.
template <class DistanceOf>
void NearestNeighbours(int countA, int countB, DistanceOf distanceOf, int firstRow,
                       std::int32_t* rowDistance, std::int32_t* rowBest,
                       std::int32_t* columnDistance, std::int32_t* columnBest) {
  for (int i0 = 0; i0 < countA; i0 += kTileA) {
    const int i1 = i0 + kTileA < countA ? i0 + kTileA : countA;
    for (int j0 = 0; j0 < countB; j0 += kTileB) {
      const int j1 = j0 + kTileB < countB ? j0 + kTileB : countB;
      for (int i = i0; i < i1; ++i) {
        std::int32_t bestOfRow = rowDistance[i];
        std::int32_t bestIndex = rowBest[i];
        for (int j = j0; j < j1; ++j) {
          const std::int32_t d = distanceOf(i, j);
          Offer(firstRow + i, j, d, &bestOfRow, &bestIndex, columnDistance, columnBest);
        }
        rowDistance[i] = bestOfRow;
        rowBest[i] = bestIndex;
      }
    }
  }
}

// NearestNeighbours on 16-bit lanes, four columns at a time. The four
// distances of a group are applied in ascending column order, so the
// visiting order, and with it every tie, is that of the plain loop.
//
// With SSE2 two rows at a time: for each group of four columns, row i's
// four distances are offered, then row i + 1's. A column still receives
// its rows in ascending order and a row its columns, so the ties go as in
// the plain loop.
void NearestNeighboursOnLanes(const std::int16_t* lanesA, const std::int16_t* lanesB,
                              [[maybe_unused]] const std::int32_t* normsA,
                              [[maybe_unused]] const std::int32_t* normsB, int firstRow,
                              int countA, int countB, std::int32_t* rowDistance,
                              std::int32_t* rowBest, std::int32_t* columnDistance,
                              std::int32_t* columnBest) {
  const std::size_t stride = kDescriptorLength;
#if IS_WIDE_LANES
  const bool avx2 = Avx2Lanes();
#endif
  for (int i0 = 0; i0 < countA; i0 += kTileA) {
    const int i1 = i0 + kTileA < countA ? i0 + kTileA : countA;
    for (int j0 = 0; j0 < countB; j0 += kTileB) {
      const int j1 = j0 + kTileB < countB ? j0 + kTileB : countB;
      int i = i0;
#if defined(__SSE2__)
      for (; i + 2 <= i1; i += 2) {
        const std::int16_t* a0 = lanesA + static_cast<std::size_t>(i) * stride;
        const std::int16_t* a1 = a0 + stride;
        std::int32_t best0 = rowDistance[i], index0 = rowBest[i];
        std::int32_t best1 = rowDistance[i + 1], index1 = rowBest[i + 1];
        int j = j0;
#if IS_WIDE_LANES
        if (avx2) {
          // The tile's distances first, then offered as the groups of four
          // come.
          const int whole = (j1 - j0) / 4 * 4;
          std::int32_t d0[kTileB], d1[kTileB];
          LaneDistances2xNAvx2(a0, a1, lanesB + static_cast<std::size_t>(j0) * stride, stride,
                               normsA[i], normsA[i + 1], normsB + j0, whole, d0, d1);
          for (int g = 0; g < whole; g += 4) {
            OfferFour(firstRow + i, j0 + g, d0 + g, &best0, &index0, columnDistance, columnBest);
            OfferFour(firstRow + i + 1, j0 + g, d1 + g, &best1, &index1, columnDistance,
                      columnBest);
          }
          j += whole;
        }
#endif
        for (; j + 4 <= j1; j += 4) {
          std::int32_t d0[4], d1[4];
          LaneDistances2x4(a0, a1, lanesB + static_cast<std::size_t>(j) * stride, stride, normsA[i],
                           normsA[i + 1], normsB + j, d0, d1);
          OfferFour(firstRow + i, j, d0, &best0, &index0, columnDistance, columnBest);
          OfferFour(firstRow + i + 1, j, d1, &best1, &index1, columnDistance, columnBest);
        }
        for (; j < j1; ++j) {
          Offer(firstRow + i, j, LaneDistance(a0, lanesB + static_cast<std::size_t>(j) * stride), &best0,
                &index0, columnDistance, columnBest);
          Offer(firstRow + i + 1, j, LaneDistance(a1, lanesB + static_cast<std::size_t>(j) * stride), &best1,
                &index1, columnDistance, columnBest);
        }
        rowDistance[i] = best0;
        rowBest[i] = index0;
        rowDistance[i + 1] = best1;
        rowBest[i + 1] = index1;
      }
#endif
      for (; i < i1; ++i) {
        const std::int16_t* a = lanesA + static_cast<std::size_t>(i) * stride;
        std::int32_t bestOfRow = rowDistance[i];
        std::int32_t bestIndex = rowBest[i];
        int j = j0;
        for (; j + 4 <= j1; j += 4) {
          std::int32_t d[4];
          LaneDistances4(a, lanesB + static_cast<std::size_t>(j) * stride, stride, d);
          for (int m = 0; m < 4; ++m) {
            Offer(firstRow + i, j + m, d[m], &bestOfRow, &bestIndex, columnDistance, columnBest);
          }
        }
        for (; j < j1; ++j) {
          const std::int32_t d = LaneDistance(a, lanesB + static_cast<std::size_t>(j) * stride);
          Offer(firstRow + i, j, d, &bestOfRow, &bestIndex, columnDistance, columnBest);
        }
        rowDistance[i] = bestOfRow;
        rowBest[i] = bestIndex;
      }
    }
  }
}

// Every distance lies below 2^31 - 1, so the first one always replaces
// this start value.
constexpr std::int32_t kFar = 0x7FFFFFFF;

// The nearest neighbour found so far of every row (first-list feature) and
// every column (second-list feature), and its distance.
struct NeighbourTables {
  std::unique_ptr<std::int32_t[]> rowDistance, rowBest;
  std::unique_ptr<std::int32_t[]> columnDistance, columnBest;
};

// Fills count entries: distance kFar, neighbour 0.
void ResetBests(std::int32_t* distance, std::int32_t* best, std::uint64_t count) {
  for (std::uint64_t k = 0; k < count; ++k) {
    distance[k] = kFar;
    best[k] = 0;
  }
}

NeighbourTables NewNeighbourTables(int countA, int countB) {
  NeighbourTables tables;
  tables.rowDistance.reset(NewArray<std::int32_t>(countA));
  tables.rowBest.reset(NewArray<std::int32_t>(countA));
  tables.columnDistance.reset(NewArray<std::int32_t>(countB));
  tables.columnBest.reset(NewArray<std::int32_t>(countB));
  ResetBests(tables.rowDistance.get(), tables.rowBest.get(), static_cast<std::uint64_t>(countA));
  ResetBests(tables.columnDistance.get(), tables.columnBest.get(), static_cast<std::uint64_t>(countB));
  return tables;
}

// The two lists, and their descriptors in 16-bit lanes when every value
// fits (onLanes).
struct MatchLists {
  const Feature* featuresA;
  const Feature* featuresB;
  int countA, countB;
  std::unique_ptr<std::int16_t[]> lanesA, lanesB;
  bool onLanes;
  std::unique_ptr<std::int32_t[]> normsA, normsB;  // squared norms, with the lanes
};

// Rows [firstRow, endRow) of the first list against the whole second list:
// the row bests of those rows in the tables, the column bests among those
// rows in colDistance and colBest.
void SearchRows(const MatchLists& lists, int firstRow, int endRow, NeighbourTables* tables,
                std::int32_t* colDistance, std::int32_t* colBest) {
  std::int32_t* rowDistance = tables->rowDistance.get() + firstRow;
  std::int32_t* rowBest = tables->rowBest.get() + firstRow;
  if (lists.onLanes) {
    NearestNeighboursOnLanes(
        lists.lanesA.get() + static_cast<std::size_t>(firstRow) * kDescriptorLength,
        lists.lanesB.get(), lists.normsA.get() + firstRow, lists.normsB.get(), firstRow, endRow - firstRow, lists.countB, rowDistance, rowBest,
        colDistance, colBest);
  } else {
    const Feature* featuresA = lists.featuresA;
    const Feature* featuresB = lists.featuresB;
    NearestNeighbours(
        endRow - firstRow, lists.countB,
        [featuresA, featuresB, firstRow](int i, int j) {
          return DescriptorDistance(featuresA[firstRow + i], featuresB[j]);
        },
        firstRow, rowDistance, rowBest, colDistance, colBest);
  }
}

// The search in `bands` bands of first-list rows side by side, each with
// column bests of its own; merged in band order, where only a strictly
// smaller distance replaces, the smallest row still wins every tie.
void SearchInBands(const MatchLists& lists, std::int64_t tiles, std::int64_t bands,
                   NeighbourTables* tables) {
  const int countA = lists.countA, countB = lists.countB;
  const std::uint64_t cells = static_cast<std::uint64_t>(bands) * static_cast<unsigned>(countB);
  std::unique_ptr<std::int32_t[]> bandDistance(NewArray<std::int32_t>(cells));
  std::unique_ptr<std::int32_t[]> bandBest(NewArray<std::int32_t>(cells));
  ResetBests(bandDistance.get(), bandBest.get(), cells);
  ParallelFor(bands, 1, [&](std::int64_t firstBand, std::int64_t endBand) {
    for (std::int64_t b = firstBand; b < endBand; ++b) {
      const int firstRow = static_cast<int>(tiles * b / bands) * kTileA;
      const int endRow = std::min(countA, static_cast<int>(tiles * (b + 1) / bands) * kTileA);
      SearchRows(lists, firstRow, endRow, tables, bandDistance.get() + b * countB,
                 bandBest.get() + b * countB);
    }
  });
  for (std::int64_t b = 0; b < bands; ++b) {
    for (int j = 0; j < countB; ++j) {
      const std::int32_t d = bandDistance[b * countB + j];
      if (d < tables->columnDistance[j]) {
        tables->columnDistance[j] = d;
        tables->columnBest[j] = bandBest[b * countB + j];
      }
    }
  }
}

// Every row's and every column's nearest neighbour: in bands on the pool
// when there is one and the lists are long enough, else in one pass.
void SearchNeighbours(const MatchLists& lists, NeighbourTables* tables) {
  const std::int64_t tiles = (lists.countA + kTileA - 1) / kTileA;
  std::int64_t bands = 1;
  if (WorkerPoolThreads(CurrentWorkerPool()) > 1 && tiles >= 2) {
    const std::int64_t minTiles = std::max<std::int64_t>(1, 512 / std::max(1, lists.countB));
    bands = std::min<std::int64_t>(tiles / minTiles, 64);
  }
  if (bands < 2) {
    SearchRows(lists, 0, lists.countA, tables, tables->columnDistance.get(),
               tables->columnBest.get());
  } else {
    SearchInBands(lists, tiles, bands, tables);
  }
}

// The mutual nearest neighbours into out, in ascending second-list index:
// a pair is the column's nearest row whose own nearest column is this one.
// Returns their number.
int MutualPairs(const MatchLists& lists, const NeighbourTables& tables, MatchPair* out) {
  int found = 0;
  for (int j = 0; j < lists.countB; ++j) {
    const int i = tables.columnBest[j];
    if (tables.rowBest[i] != j) continue;
    MatchPair& pair = out[found++];
    std::memcpy(&pair.first, &lists.featuresA[i], sizeof(Feature));
    std::memcpy(&pair.second, &lists.featuresB[j], sizeof(Feature));
    pair.reserved[0] = pair.reserved[1] = pair.reserved[2] = 0.0;
  }
  return found;
}

}  // namespace

std::int32_t DescriptorDistance(const Feature& a, const Feature& b) {
  // Unsigned arithmetic gives the exact sum for descriptor values and keeps
  // values far outside that range (which no extraction produces) defined.
  std::uint32_t sum = 0;
  for (int k = 0; k < kDescriptorLength; ++k) {
    const std::uint32_t d =
        static_cast<std::uint32_t>(a.descriptor[k]) - static_cast<std::uint32_t>(b.descriptor[k]);
    sum += d * d;
  }
  return static_cast<std::int32_t>(sum);
}

int MatchFeatures(const Feature* featuresA, const Feature* featuresB, int countA, int countB,
                  MatchPair** pairs) {
  if (countA < 0) countA = 0;
  if (countB < 0) countB = 0;
  const int most = countA > countB ? countA : countB;
  // Held here until the end, so that a failed working allocation does not
  // leave the caller an array it never learns about.
  std::unique_ptr<MatchPair[]> out(NewArray<MatchPair>(2ull * static_cast<unsigned>(most)));
  int found = 0;
  if (countA > 0 && countB > 0) {
    NeighbourTables tables = NewNeighbourTables(countA, countB);
    MatchLists lists{featuresA, featuresB, countA, countB, nullptr, nullptr, false, nullptr, nullptr};
    lists.lanesA.reset(NewArray<std::int16_t>(static_cast<std::uint64_t>(countA) * kDescriptorLength));
    lists.lanesB.reset(NewArray<std::int16_t>(static_cast<std::uint64_t>(countB) * kDescriptorLength));
    lists.onLanes = ToLanes(featuresA, countA, lists.lanesA.get()) &&
                    ToLanes(featuresB, countB, lists.lanesB.get());
    if (lists.onLanes) {
      lists.normsA.reset(NewArray<std::int32_t>(static_cast<std::uint64_t>(countA)));
      lists.normsB.reset(NewArray<std::int32_t>(static_cast<std::uint64_t>(countB)));
      LaneNorms(lists.lanesA.get(), countA, lists.normsA.get());
      LaneNorms(lists.lanesB.get(), countB, lists.normsB.get());
    }
    SearchNeighbours(lists, &tables);
    found = MutualPairs(lists, tables, out.get());
  }
  *pairs = out.release();
  return found;
}
