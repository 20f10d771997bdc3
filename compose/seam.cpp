#include "compose/seam.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compose/coverage_codes.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if IS_WIDE_LANES
#include <immintrin.h>
#endif

namespace {

// Distance of a cell that has no path yet; also the ceiling of every path.
// Distances are sums of integer costs below it, which double precision
// holds exactly; so do 32-bit integers, in half the memory and faster.
constexpr std::int32_t kUnreached = 10000000;

std::int64_t Manhattan(IntPoint p, IntPoint q) {
  return std::llabs(static_cast<std::int64_t>(p.x) - q.x) +
         std::llabs(static_cast<std::int64_t>(p.y) - q.y);
}

// Scans the pairs (i, j), i < j, i outer and j inner; a pair replaces the
// best only when strictly farther, so the first farthest pair wins. When no
// pair is farther than 0 (all points coincide) the first two are taken.
// Returns the largest distance (0 for fewer than two points).
std::int64_t FarthestPair(const IntPoint* points, int n, int* first, int* second) {
  std::int64_t best = 0;
  *first = 0;
  *second = n >= 2 ? 1 : 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const std::int64_t d = Manhattan(points[i], points[j]);
      if (d > best) {
        best = d;
        *first = i;
        *second = j;
      }
    }
  }
  return best;
}

// The open overlap pixels nearest to a start and an end point, over the
// rows scanned so far; the first in scan order wins ties.
struct NearestOpen {
  NearestOpen(IntPoint s, IntPoint e) : start(s), end(e), from{s}, to{e} {}
  IntPoint start, end;  // nearest so far (the points themselves while none)
  IntPoint from, to;    // the points the distances are taken from
  std::int64_t startDistance = 1073741824, endDistance = 1073741824;

  // Overlap rows [firstRow, endRow).
  void Scan(const ComposeStep& step, std::int64_t firstRow, std::int64_t endRow) {
    const Canvas& canvas = step.canvas;
    for (std::int64_t j = firstRow; j < endRow; ++j) {
      const std::int32_t y = step.oy0 + static_cast<std::int32_t>(j), cy = y - canvas.offy;
      if (cy < 0 || cy >= canvas.height) continue;
      const std::uint8_t* maskRow = MaskRow(canvas, cy);
      for (std::int32_t i = 0; i < step.sw; ++i) {
        const std::int32_t x = step.ox0 + i, cx = x - canvas.offx;
        if (cx < 0 || cx >= canvas.width || maskRow[cx] != OVERLAP_OPEN) continue;
        Offer(IntPoint{x, y}, Manhattan(IntPoint{x, y}, from), Manhattan(IntPoint{x, y}, to));
      }
    }
  }
  void Offer(IntPoint p, std::int64_t ds, std::int64_t de) {
    if (ds < startDistance) {
      startDistance = ds;
      start = p;
    }
    if (de < endDistance) {
      endDistance = de;
      end = p;
    }
  }
  // The nearest pixels of rows scanned after these.
  void Take(const NearestOpen& later) {
    if (later.startDistance < startDistance) {
      startDistance = later.startDistance;
      start = later.start;
    }
    if (later.endDistance < endDistance) {
      endDistance = later.endDistance;
      end = later.end;
    }
  }
};

}  // namespace

namespace {

#if defined(__SSE2__)
// The larger of each pair of 32-bit lanes (SSE2 has no _mm_max_epi32).
inline __m128i Max32(__m128i a, __m128i b) {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}
inline __m128i Load4(const std::int32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

// Columns [begin, end) of a row of the horizontal pass: the maximum of 0 and
// the row's values within r columns (inside the row).
void DilateRowPlain(const std::int32_t* row, std::int32_t sw, int r, std::int32_t begin,
                    std::int32_t end, std::int32_t* out) {
  for (std::int32_t x = begin; x < end; ++x) {
    const std::int32_t lo = std::max(x - r, 0), hi = std::min(x + r, sw - 1);
    std::int32_t m = 0;
    for (std::int32_t k = lo; k <= hi; ++k) m = std::max(m, row[k]);
    out[x] = m;
  }
}

void DilateRow(const std::int32_t* row, std::int32_t sw, int r, std::int32_t* out) {
  std::int32_t x = 0;
#if defined(__SSE2__)
  // Four columns at a time where every tap lies inside the row; a maximum
  // is the same in any order.
  const std::int32_t first = std::min(r, sw);
  DilateRowPlain(row, sw, r, 0, first, out);
  x = first;
  for (; x + 3 + r <= sw - 1; x += 4) {
    __m128i m = _mm_setzero_si128();
    for (int k = -r; k <= r; ++k) m = Max32(m, Load4(row + x + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), m);
  }
#endif
  DilateRowPlain(row, sw, r, x, sw, out);
}

// Row y of the vertical pass: per column the maximum of 0 and the values
// of rows lo ... hi.
void DilateColumns(const std::int32_t* tmp, std::int64_t w, std::int64_t lo, std::int64_t hi,
                   std::int32_t* out) {
  std::int64_t x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= w; x += 4) {
    __m128i m = _mm_setzero_si128();
    for (std::int64_t k = lo; k <= hi; ++k) m = Max32(m, Load4(tmp + k * w + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), m);
  }
#endif
  for (; x < w; ++x) {
    std::int32_t m = 0;
    for (std::int64_t k = lo; k <= hi; ++k) m = std::max(m, tmp[k * w + x]);
    out[x] = m;
  }
}

}  // namespace

void DilateCosts(std::int32_t* costs, std::int32_t sw, std::int32_t sh, int r) {
  if (sw < 1 || sh < 1) return;
  IS_EXPECT(r >= 0);
  if (r < 0) r = 0;
  const std::int64_t w = sw;
  std::unique_ptr<std::int32_t[]> tmp(NewArray<std::int32_t>(static_cast<std::uint64_t>(w) * sh));
  // Each pass writes its own rows.
  const std::int64_t rowsPerBlock = BlockRows(w);
  ParallelFor(sh, rowsPerBlock, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = first; y < end; ++y) DilateRow(costs + y * w, sw, r, tmp.get() + y * w);
  });
  ParallelFor(sh, rowsPerBlock, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t y = first; y < end; ++y) {
      const std::int64_t lo = std::max<std::int64_t>(y - r, 0),
                         hi = std::min<std::int64_t>(y + r, sh - 1);
      DilateColumns(tmp.get(), w, lo, hi, costs + y * w);
    }
  });
}

bool IntersectSegments(IntPoint p1, IntPoint p2, IntPoint q1, IntPoint q2, IntPoint* point,
                       bool* nearEnd) {
  // Integer products are formed in 64 bits so that no coordinate overflows.
  const std::int64_t x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y;
  const std::int64_t x3 = q1.x, y3 = q1.y, x4 = q2.x, y4 = q2.y;
  const std::int64_t dx = x2 - x1, dy = y2 - y1;
  const std::int64_t qx = x3 - x4, qy = y3 - y4;
  const std::int64_t den = dx * qy - dy * qx;
  if (den == 0) return false;
  const std::int64_t tn = qy * (x3 - x1) - qx * (y3 - y1);
  const std::int64_t un = dx * (y3 - y1) - dy * (x3 - x1);
  // Each quotient in double precision, stored as a float.
  const float t = static_cast<float>(static_cast<double>(tn) / static_cast<double>(den));
  const float u = static_cast<float>(static_cast<double>(un) / static_cast<double>(den));
  if (!(t >= 0.0f && t <= 1.0f && u >= 0.0f && u <= 1.0f)) return false;
  *nearEnd = t < 0.0001 || t > 0.9999;
  // Single-precision operands: the products and sums are float arithmetic.
  // The differences come from the 64-bit values, so far-apart ends do not
  // overflow.
  const float px = static_cast<float>(dx) * t + static_cast<float>(x1);
  const float py = static_cast<float>(dy) * t + static_cast<float>(y1);
  point->x = FastFloor(px);
  point->y = FastFloor(py);
  return true;
}

SeamEndpoints ChooseSeamEndpoints(const ComposeStep& step) {
  const Canvas& canvas = step.canvas;
  const std::int32_t offx = canvas.offx, offy = canvas.offy;
  const std::int32_t ox0 = step.ox0, oy0 = step.oy0, sw = step.sw, sh = step.sh;
  const EndpointCandidates& candidates = *step.candidates;
  IS_EXPECT(candidates.count >= 1 && candidates.count <= kEndpointCandidateLimit);
  const int count = std::min(std::max(candidates.count, 0), kEndpointCandidateLimit);

  SeamEndpoints result{};
  int first = 0, second = 0;
  const std::int64_t spread = FarthestPair(candidates.point, count, &first, &second);
  if (count >= 2 && spread >= count + 1) {
    // Spread out: used as they are, already in canvas coordinates. For two
    // candidates the farthest pair is the pair itself.
    result.start = candidates.point[first];
    result.end = candidates.point[second];
    result.pointCount = count;
    return result;
  }

  // Close together: the candidates in mosaic coordinates, then the outline
  // crossings behind them.
  std::vector<IntPoint> points(static_cast<std::size_t>(count) + kOutlineCrossingLimit);
  for (int i = 0; i < count; ++i)
    points[i] = IntPoint{candidates.point[i].x + offx, candidates.point[i].y + offy};
  int n = count;
  for (int l = 0; l < 4; ++l) {
    const IntPoint p1 = step.newOutline.corner[l], p2 = step.newOutline.corner[(l + 1) % 4];
    for (int m = 0; m < 4; ++m) {
      const IntPoint q1 = step.composedOutline.corner[m];
      const IntPoint q2 = step.composedOutline.corner[(m + 1) % 4];
      IntPoint crossing;
      bool nearEnd = false;
      // A crossing at a corner of the new outline is left out.
      if (IntersectSegments(p1, p2, q1, q2, &crossing, &nearEnd) && !nearEnd) {
        points[n++] = crossing;
        result.crossing[result.crossingCount++] = crossing;
      }
    }
  }

  IntPoint s, e;
  if (n >= 2) {
    FarthestPair(points.data(), n, &first, &second);
    s = points[first];
    e = points[second];
  } else {
    // A straight line across the middle of the overlap, across the
    // direction in which the two pictures are offset.
    const IntPoint composedCentre = step.composedCentre, newCentre = step.newCentre;
    if (std::abs(newCentre.x - composedCentre.x) < std::abs(newCentre.y - composedCentre.y)) {
      s = IntPoint{ox0, oy0 + sh / 2};
      e = IntPoint{ox0 + sw - 1, oy0 + sh / 2};
    } else {
      s = IntPoint{ox0 + sw / 2, oy0};
      e = IntPoint{ox0 + sw / 2, oy0 + sh - 1};
    }
    n = 2;
  }
  result.pointCount = n;

  // Snap each end to the nearest open overlap pixel; first in scan order
  // wins ties. Bands of rows side by side, each with its own nearest
  // pixels, taken in band order where only a strictly closer one replaces:
  // the same pixels as one scan.
  const std::int64_t bands = std::max<std::int64_t>(1, std::min<std::int64_t>(sh, 64));
  std::vector<NearestOpen> nearest(static_cast<std::size_t>(bands), NearestOpen{s, e});
  const std::int64_t minBands = std::max<std::int64_t>(1, bands * BlockRows(sw) / std::max(sh, 1));
  ParallelFor(bands, minBands, [&](std::int64_t firstBand, std::int64_t endBand) {
    for (std::int64_t b = firstBand; b < endBand; ++b)
      nearest[static_cast<std::size_t>(b)].Scan(step, sh * b / bands, sh * (b + 1) / bands);
  });
  NearestOpen best{s, e};
  for (const NearestOpen& band : nearest) best.Take(band);
  result.start = IntPoint{best.start.x - offx, best.start.y - offy};
  result.end = IntPoint{best.end.x - offx, best.end.y - offy};
  return result;
}

namespace {

// A cost taken as at most the ceiling: a larger one never improves a
// distance (none is above the ceiling), and the sum of such a cost and a
// distance below the ceiling fits in 32 bits.
inline std::int32_t CappedCost(std::int32_t cost) {
  IS_EXPECT(cost >= 0);
  return cost < kUnreached ? cost : kUnreached;
}

// One relaxation: cell k is offered `base` (below the ceiling) plus its cost.
inline void Relax(const std::int32_t* cost, std::int32_t* d, std::int32_t* p, std::int32_t k,
                  std::int32_t base, std::int32_t here) {
  const std::int32_t candidate = CappedCost(cost[k]) + base;
  const bool better = candidate < d[k];
  d[k] = better ? candidate : d[k];
  p[k] = better ? here : p[k];
}

// The turns of one row along it (cost, d and p point at its first cell,
// whose index is rowStart): the start's column down to 0, then 0 up to the
// last column, each cell relaxing its left and right neighbour; every
// cell's distance at its turn is noted in firstBase and secondBase. An
// unreached cell cannot improve anything: costs are never negative, so its
// offers stay at or above the ceiling that every distance starts from.
// The distance of the cell whose turn comes next is carried along.
void RowTurns(const std::int32_t* cost, std::int32_t* d, std::int32_t* p, std::int32_t rowStart,
              std::int32_t sw, std::int32_t sx, std::int32_t* firstBase, std::int32_t* secondBase) {
  std::int32_t next = d[sx];
  for (std::int32_t x = sx; x >= 0; --x) {
    const std::int32_t base = next;
    firstBase[x] = base;
    if (x > 0) next = d[x - 1];
    if (base >= kUnreached) continue;
    const std::int32_t here = rowStart + x;
    if (x > 0) {
      const std::int32_t candidate = CappedCost(cost[x - 1]) + base;
      const bool better = candidate < next;
      next = better ? candidate : next;
      d[x - 1] = next;
      p[x - 1] = better ? here : p[x - 1];
    }
    if (x < sw - 1) Relax(cost, d, p, x + 1, base, here);
  }
  next = d[0];
  for (std::int32_t x = 0; x < sw; ++x) {
    const std::int32_t base = next;
    secondBase[x] = base;
    if (x < sw - 1) next = d[x + 1];
    if (base >= kUnreached) continue;
    const std::int32_t here = rowStart + x;
    if (x > 0) Relax(cost, d, p, x - 1, base, here);
    if (x < sw - 1) {
      const std::int32_t candidate = CappedCost(cost[x + 1]) + base;
      const bool better = candidate < next;
      next = better ? candidate : next;
      d[x + 1] = next;
      p[x + 1] = better ? here : p[x + 1];
    }
  }
}

// The offers of one row's turns to the row above or below it (cost, d and
// p point at that row's first cell; the offering row starts at index
// from). Cell x there is offered, in the order of the turns, the bases of
// x + 1, x, x - 1 of the first pass and x - 1, x, x + 1 of the second,
// each plus its own cost: the smallest base wins, the first in turn among
// equals (a later equal offer is no improvement), and replaces the cell's
// distance and predecessor when strictly smaller. An unreached base offers
// nothing. The bases have an unreached entry at either end (columns -1 and
// sw). Cells [begin, end) of the row.
void OfferToRowScalar(const std::int32_t* firstBase, const std::int32_t* secondBase,
                      std::int32_t begin, std::int32_t end, const std::int32_t* cost,
                      std::int32_t* d, std::int32_t* p, std::int32_t from) {
  for (std::int32_t x = begin; x < end; ++x) {
    std::int32_t best = firstBase[x + 1], who = x + 1;
    auto offer = [&best, &who](std::int32_t b, std::int32_t column) {
      who = b < best ? column : who;
      best = b < best ? b : best;
    };
    offer(firstBase[x], x);
    offer(firstBase[x - 1], x - 1);
    offer(secondBase[x - 1], x - 1);
    offer(secondBase[x], x);
    offer(secondBase[x + 1], x + 1);
    const std::int32_t candidate = CappedCost(cost[x]) + best;
    if (best < kUnreached && candidate < d[x]) {
      d[x] = candidate;
      p[x] = from + who;
    }
  }
}

#if IS_WIDE_LANES
// OfferToRowScalar eight cells at a time with AVX2 (exact integer
// comparisons and sums, so the same distances and predecessors), from
// column 0 while whole blocks of eight fit; returns the first column left.
__attribute__((target("avx2"))) std::int32_t OfferToRowAvx2(const std::int32_t* firstBase,
                                                            const std::int32_t* secondBase,
                                                            std::int32_t sw, const std::int32_t* cost,
                                                            std::int32_t* d, std::int32_t* p,
                                                            std::int32_t from) {
  const __m256i ceiling = _mm256_set1_epi32(kUnreached);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i offset = _mm256_set1_epi32(from);
  std::int32_t x = 0;
  for (; x + 8 <= sw; x += 8) {
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(x), lanes);
    const __m256i left = _mm256_sub_epi32(column, one), right = _mm256_add_epi32(column, one);
    __m256i best = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(firstBase + x + 1)), who = right;
    // Each offer replaces the best where strictly smaller (b < best).
    const std::int32_t* offers[5] = {firstBase + x, firstBase + x - 1, secondBase + x - 1,
                                     secondBase + x, secondBase + x + 1};
    const __m256i at[5] = {column, left, left, column, right};
    for (int k = 0; k < 5; ++k) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offers[k]));
      const __m256i smaller = _mm256_cmpgt_epi32(best, b);
      best = _mm256_blendv_epi8(best, b, smaller);
      who = _mm256_blendv_epi8(who, at[k], smaller);
    }
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + x));
    const __m256i candidate = _mm256_add_epi32(_mm256_min_epi32(c, ceiling), best);
    const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x));
    const __m256i better =
        _mm256_and_si256(_mm256_cmpgt_epi32(ceiling, best), _mm256_cmpgt_epi32(dv, candidate));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_blendv_epi8(dv, candidate, better));
    const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x),
                        _mm256_blendv_epi8(pv, _mm256_add_epi32(who, offset), better));
  }
  return x;
}
#endif

#if defined(__SSE2__)
// The same four cells at a time (after the AVX2 blocks where avx2).
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

void OfferToRow(const std::int32_t* firstBase, const std::int32_t* secondBase, std::int32_t sw,
                const std::int32_t* cost, std::int32_t* d, std::int32_t* p, std::int32_t from,
                [[maybe_unused]] bool avx2) {
  const __m128i ceiling = _mm_set1_epi32(kUnreached);
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);
  const __m128i one = _mm_set1_epi32(1);
  auto load = [](const std::int32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  std::int32_t x = 0;
#if IS_WIDE_LANES
  if (avx2) x = OfferToRowAvx2(firstBase, secondBase, sw, cost, d, p, from);
#endif
  for (; x + 4 <= sw; x += 4) {
    const __m128i column = _mm_add_epi32(_mm_set1_epi32(x), lanes);
    const __m128i left = _mm_sub_epi32(column, one), right = _mm_add_epi32(column, one);
    __m128i best = load(firstBase + x + 1), who = right;
    auto offer = [&best, &who](__m128i b, __m128i at) {
      const __m128i smaller = _mm_cmplt_epi32(b, best);
      best = Select(smaller, b, best);
      who = Select(smaller, at, who);
    };
    offer(load(firstBase + x), column);
    offer(load(firstBase + x - 1), left);
    offer(load(secondBase + x - 1), left);
    offer(load(secondBase + x), column);
    offer(load(secondBase + x + 1), right);
    const __m128i c = load(cost + x);
    const __m128i candidate = _mm_add_epi32(Select(_mm_cmplt_epi32(c, ceiling), c, ceiling), best);
    const __m128i dv = load(d + x);
    const __m128i better = _mm_and_si128(_mm_cmplt_epi32(best, ceiling), _mm_cmplt_epi32(candidate, dv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), Select(better, candidate, dv));
    const __m128i pv = load(p + x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x),
                     Select(better, _mm_add_epi32(who, _mm_set1_epi32(from)), pv));
  }
  OfferToRowScalar(firstBase, secondBase, x, sw, cost, d, p, from);
}
#else
void OfferToRow(const std::int32_t* firstBase, const std::int32_t* secondBase, std::int32_t sw,
                const std::int32_t* cost, std::int32_t* d, std::int32_t* p, std::int32_t from, bool) {
  OfferToRowScalar(firstBase, secondBase, 0, sw, cost, d, p, from);
}
#endif

// Whether the first sweep goes upward: toward the cheaper half, by the sum
// of the costs >> 8 over the upper and the lower half (an odd middle row
// belongs to neither). Ties go upward.
bool SweepUpwardFirst(const std::int32_t* costs, std::int32_t sw, std::int32_t sh) {
  std::int64_t top = 0, bottom = 0;
  const std::int32_t half = sh / 2;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(half) * sw; ++k) top += costs[k] >> 8;
  for (std::int64_t k = static_cast<std::int64_t>(half) * sw; k < static_cast<std::int64_t>(2 * half) * sw; ++k)
    bottom += costs[k] >> 8;
  return top <= bottom;
}

// The sweeps from the start (sx, sy), in an order of work that gives the
// same distances d and predecessors p as relaxing the eight neighbours of
// every cell in turn: from the start's row toward the first sweep's side
// and then across every row the other way.
//
// While a row is processed, nothing but its own cells touches the rows
// above and below it, and a row's cells reach each other only along the
// row. So a row is done in two parts:
// - along the row, in the order of the sweep (the start's column down to
//   0, then 0 up to the last column), each cell relaxing its left and
//   right neighbour, noting each cell's distance at the time of its turn
//   (its "base"; an unreached cell has none);
// - then the rows above and below, cell by cell: a cell x' there is
//   offered, in the order of the turns, the bases of x' + 1, x', x' - 1
//   of the first pass, then x' - 1, x', x' + 1 of the second, each plus
//   its own cost. The smallest of them wins, the first in turn among
//   equals (a later equal offer is no improvement), and replaces the
//   cell's distance and predecessor when strictly smaller.
void SweepRows(const std::int32_t* costs, std::int32_t sw, std::int32_t sh, std::int32_t sx,
               std::int32_t sy, std::int32_t* d, std::int32_t* p) {
  // Bases of the two passes, one entry per column with an unreached one at
  // either end: columns -1 ... sw.
  std::unique_ptr<std::int32_t[]> bases(NewArray<std::int32_t>(2 * (static_cast<std::uint64_t>(sw) + 2)));
  std::int32_t* firstBase = bases.get() + 1;
  std::int32_t* secondBase = firstBase + sw + 2;
  std::fill(bases.get(), bases.get() + 2 * (sw + 2), kUnreached);

  const bool avx2 = Avx2Lanes();
  auto processRow = [&](std::int32_t y) {
    const std::int64_t rowStart = static_cast<std::int64_t>(y) * sw;
    RowTurns(costs + rowStart, d + rowStart, p + rowStart, static_cast<std::int32_t>(rowStart), sw, sx,
             firstBase, secondBase);
    if (y > 0) {
      OfferToRow(firstBase, secondBase, sw, costs + rowStart - sw, d + rowStart - sw,
                 p + rowStart - sw, static_cast<std::int32_t>(rowStart), avx2);
    }
    if (y < sh - 1) {
      OfferToRow(firstBase, secondBase, sw, costs + rowStart + sw, d + rowStart + sw,
                 p + rowStart + sw, static_cast<std::int32_t>(rowStart), avx2);
    }
  };
  if (SweepUpwardFirst(costs, sw, sh)) {
    for (std::int32_t y = sy; y >= 0; --y) processRow(y);
    for (std::int32_t y = 0; y < sh; ++y) processRow(y);
  } else {
    for (std::int32_t y = sy; y < sh; ++y) processRow(y);
    for (std::int32_t y = sh - 1; y >= 0; --y) processRow(y);
  }
}

// Traces back from the end cell (ex, ey) through the predecessors p and
// marks the path SEAM_PATH; the start is marked last. Returns the number of
// marked pixels. The walk is bounded by the cell count, so even a damaged
// predecessor chain ends.
//
// Only overlap pixels are marked. The path may cross cells of the
// rectangle that only one picture covers (or none); marked, they would be
// given a side by the split and blended with the white that stands for the
// missing picture. Left as they are, they keep the mosaic (255), take the
// new picture (1) or stay uncovered (0). The flood fill and the contact
// counts of the split never look at such cells, so the sides of the
// overlap come out the same.
int MarkSeamPath(const ComposeStep& step, std::int32_t ex, std::int32_t ey, const std::int32_t* p) {
  const Canvas& canvas = step.canvas;
  const IntPoint origin = OverlapCanvasOrigin(step);
  const std::int32_t rx = origin.x, ry = origin.y, sw = step.sw;
  const std::int64_t cells = static_cast<std::int64_t>(sw) * step.sh;
  int marked = 0;
  std::int64_t i = static_cast<std::int64_t>(ey) * sw + ex;
  for (std::int64_t steps = 0; i != -1 && steps < cells; ++steps) {
    const std::int64_t cx = rx + i % sw, cy = ry + i / sw;
    if (InCanvas(canvas, cx, cy)) {
      std::uint8_t& code = MaskByte(canvas, cx, cy);
      if (IsOverlapCode(code)) {
        code = SEAM_PATH;
        ++marked;
      }
    }
    i = p[i];
  }
  return marked;
}

}  // namespace

int TraceSeam(const ComposeStep& step, IntPoint start, IntPoint end) {
  const std::int32_t sw = step.sw, sh = step.sh;
  if (sw < 1 || sh < 1) return 0;
  const IntPoint origin = OverlapCanvasOrigin(step);
  const std::int32_t rx = origin.x, ry = origin.y;
  // Ends outside the overlap (a crossing that rounded past the rectangle and
  // found no open pixel to snap to) are pulled onto its rim.
  const std::int32_t sx = std::min(std::max(start.x - rx, 0), sw - 1);
  const std::int32_t sy = std::min(std::max(start.y - ry, 0), sh - 1);
  const std::int32_t ex = std::min(std::max(end.x - rx, 0), sw - 1);
  const std::int32_t ey = std::min(std::max(end.y - ry, 0), sh - 1);

  // Distances from the start (unreached at first) and predecessors.
  const std::int64_t cells = static_cast<std::int64_t>(sw) * sh;
  std::unique_ptr<std::int32_t[]> dist(NewArray<std::int32_t>(static_cast<std::uint64_t>(cells)));
  std::unique_ptr<std::int32_t[]> pred(NewArray<std::int32_t>(static_cast<std::uint64_t>(cells)));
  ParallelFor(cells, 1 << 15, [&dist, &pred](std::int64_t first, std::int64_t end) {
    std::fill(dist.get() + first, dist.get() + end, kUnreached);
    std::fill(pred.get() + first, pred.get() + end, -1);
  });
  dist[static_cast<std::int64_t>(sy) * sw + sx] = 0;

  SweepRows(step.seamCostMap.get(), sw, sh, sx, sy, dist.get(), pred.get());
  return MarkSeamPath(step, ex, ey, pred.get());
}
