#include "geometry/match_features.h"

#include <cstring>
#include <memory>

#include "platform/checked_alloc.h"

namespace {

constexpr int kDescriptorLength = 128;

// Values of the range that extraction produces (0..511) and far beyond it:
// within 0..32767 the difference of two values fits in 16 bits, so the
// 16-bit lanes below compute exactly the same sums as DescriptorDistance.
constexpr std::int32_t kMaxLaneValue = 32767;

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

// Nearest neighbours of every row (first-list feature) and every column
// (second-list feature). The tiles visit, for a fixed row, the columns in
// ascending order and, for a fixed column, the rows in ascending order, and
// only a strictly smaller distance replaces the candidate: the smallest
// index wins every tie, exactly as a scan of the full table would.
template <class DistanceOf>
void NearestNeighbours(int countA, int countB, DistanceOf distanceOf, std::int32_t* rowDistance,
                       std::int32_t* rowBest, std::int32_t* columnDistance,
                       std::int32_t* columnBest) {
  for (int i0 = 0; i0 < countA; i0 += kTileA) {
    const int i1 = i0 + kTileA < countA ? i0 + kTileA : countA;
    for (int j0 = 0; j0 < countB; j0 += kTileB) {
      const int j1 = j0 + kTileB < countB ? j0 + kTileB : countB;
      for (int i = i0; i < i1; ++i) {
        std::int32_t bestOfRow = rowDistance[i];
        std::int32_t bestIndex = rowBest[i];
        for (int j = j0; j < j1; ++j) {
          const std::int32_t d = distanceOf(i, j);
          if (d < bestOfRow) {
            bestOfRow = d;
            bestIndex = j;
          }
          if (d < columnDistance[j]) {
            columnDistance[j] = d;
            columnBest[j] = i;
          }
        }
        rowDistance[i] = bestOfRow;
        rowBest[i] = bestIndex;
      }
    }
  }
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
    // Every distance lies below 2^31 - 1, so the first one always replaces
    // the start value.
    constexpr std::int32_t kFar = 0x7FFFFFFF;
    std::unique_ptr<std::int32_t[]> rowDistance(NewArray<std::int32_t>(countA));
    std::unique_ptr<std::int32_t[]> rowBest(NewArray<std::int32_t>(countA));
    std::unique_ptr<std::int32_t[]> columnDistance(NewArray<std::int32_t>(countB));
    std::unique_ptr<std::int32_t[]> columnBest(NewArray<std::int32_t>(countB));
    for (int i = 0; i < countA; ++i) {
      rowDistance[i] = kFar;
      rowBest[i] = 0;
    }
    for (int j = 0; j < countB; ++j) {
      columnDistance[j] = kFar;
      columnBest[j] = 0;
    }

    std::unique_ptr<std::int16_t[]> lanesA(
        NewArray<std::int16_t>(static_cast<std::uint64_t>(countA) * kDescriptorLength));
    std::unique_ptr<std::int16_t[]> lanesB(
        NewArray<std::int16_t>(static_cast<std::uint64_t>(countB) * kDescriptorLength));
    if (ToLanes(featuresA, countA, lanesA.get()) && ToLanes(featuresB, countB, lanesB.get())) {
      const std::int16_t* a = lanesA.get();
      const std::int16_t* b = lanesB.get();
      NearestNeighbours(
          countA, countB,
          [a, b](int i, int j) {
            return LaneDistance(a + static_cast<std::size_t>(i) * kDescriptorLength,
                                b + static_cast<std::size_t>(j) * kDescriptorLength);
          },
          rowDistance.get(), rowBest.get(), columnDistance.get(), columnBest.get());
    } else {
      NearestNeighbours(
          countA, countB,
          [featuresA, featuresB](int i, int j) {
            return DescriptorDistance(featuresA[i], featuresB[j]);
          },
          rowDistance.get(), rowBest.get(), columnDistance.get(), columnBest.get());
    }

    // Ascending second-list index: a pair is the column's nearest row whose
    // own nearest column is this one.
    for (int j = 0; j < countB; ++j) {
      const int i = columnBest[j];
      if (rowBest[i] != j) continue;
      MatchPair& pair = out[found++];
      std::memcpy(&pair.first, &featuresA[i], sizeof(Feature));
      std::memcpy(&pair.second, &featuresB[j], sizeof(Feature));
      pair.reserved[0] = pair.reserved[1] = pair.reserved[2] = 0.0;
    }
  }
  *pairs = out.release();
  return found;
}
