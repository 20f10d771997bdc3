#include "features/detect_interest_points.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "features/scale_space.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The 0.8 of the candidate threshold is the single-precision 0.8 widened to
// double (0.800000011920929).
constexpr double kCandidateFactor = 0.8f;
// Smallest usable pivot: the single-precision 1e-10 widened to double.
constexpr double kSmallestPivot = 1e-10f;
constexpr int kMaxRefinementPasses = 5;

// True when v is strictly greater (maximum) or strictly less (minimum) than
// all 26 neighbours.
#if defined(__SSE2__)
// Three floats row[-1], row[0], row[1] in lanes 0..2, zero in lane 3; reads
// nothing else (the last neighbour row may end the buffer).
inline __m128 LoadThree(const float* row) {
  const __m128 pair =
      _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row - 1)));
  return _mm_movelh_ps(pair, _mm_load_ss(row + 1));
}

// The nine rows of three of the neighbourhood are compared three lanes at a
// time and every comparison has to hold, as in a scan of the 26 that stops
// at the first failure (a NaN fails any of them); without the branches of
// that scan, which the processor mostly mispredicts. The centre itself is
// lane 1 of the middle row, left out.
bool BeatsNeighbours(const float* centre, std::ptrdiff_t rowStride, std::ptrdiff_t levelStride,
                     float v, bool maximum) {
  const __m128 value = _mm_set1_ps(v);
  const __m128 centreLane = _mm_castsi128_ps(_mm_set_epi32(0, 0, -1, 0));
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (int ds = -1; ds <= 1; ++ds) {
    for (int dy = -1; dy <= 1; ++dy) {
      const __m128 n = LoadThree(centre + ds * levelStride + dy * rowStride);
      __m128 beats = maximum ? _mm_cmpgt_ps(value, n) : _mm_cmplt_ps(value, n);
      if (ds == 0 && dy == 0) beats = _mm_or_ps(beats, centreLane);
      all = _mm_and_ps(all, beats);
    }
  }
  return (_mm_movemask_ps(all) & 7) == 7;
}
#else
bool BeatsNeighbours(const float* centre, std::ptrdiff_t rowStride, std::ptrdiff_t levelStride,
                     float v, bool maximum) {
  for (int ds = -1; ds <= 1; ++ds) {
    for (int dy = -1; dy <= 1; ++dy) {
      const float* row = centre + ds * levelStride + dy * rowStride;
      for (int dx = -1; dx <= 1; ++dx) {
        if (ds == 0 && dy == 0 && dx == 0) continue;
        const float n = row[dx];
        if (maximum ? !(v > n) : !(v < n)) return false;
      }
    }
  }
  return true;
}
#endif

// Solves H * offset = -gradient by Gaussian elimination with partial
// pivoting. The single-precision derivatives are widened and the solve runs
// in double precision (the pivot test compares against a double); a pivot
// below the limit gives the zero offset. Back substitution subtracts the
// later unknowns of each row in ascending order.
void SolveOffset(const float hessian[3][3], const float gradient[3], double offset[3]) {
  double a[3][3], b[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[i][j] = hessian[i][j];
    b[i] = -static_cast<double>(gradient[i]);
  }
  for (int j = 0; j < 3; ++j) {
    int pivotRow = j;
    double pivotAbs = std::fabs(a[j][j]);
    for (int i = j + 1; i < 3; ++i) {
      const double candidate = std::fabs(a[i][j]);
      if (candidate > pivotAbs) {
        pivotAbs = candidate;
        pivotRow = i;
      }
    }
    if (!(pivotAbs >= kSmallestPivot)) {
      offset[0] = offset[1] = offset[2] = 0.0;
      return;
    }
    if (pivotRow != j) {
      for (int jj = 0; jj < 3; ++jj) {
        const double t = a[j][jj];
        a[j][jj] = a[pivotRow][jj];
        a[pivotRow][jj] = t;
      }
      const double t = b[j];
      b[j] = b[pivotRow];
      b[pivotRow] = t;
    }
    const double pivot = a[j][j];
    for (int jj = j; jj < 3; ++jj) a[j][jj] /= pivot;
    b[j] /= pivot;
    for (int i = j + 1; i < 3; ++i) {
      const double factor = a[i][j];
      for (int jj = j; jj < 3; ++jj) a[i][jj] -= factor * a[j][jj];
      b[i] -= factor * b[j];
    }
  }
  for (int i = 2; i >= 0; --i) {
    double value = b[i];
    for (int j = i + 1; j < 3; ++j) value -= a[i][j] * b[j];
    b[i] = value;
  }
  offset[0] = b[0];
  offset[1] = b[1];
  offset[2] = b[2];
}

}  // namespace

void FindDogExtrema(const DogStack& dog, double contrastThreshold,
                    std::vector<InterestPoint>* points) {
  const int w = dog.width, h = dog.height;
  const std::ptrdiff_t rowStride = w;
  const std::ptrdiff_t levelStride = static_cast<std::ptrdiff_t>(w) * h;
  const double high = kCandidateFactor * contrastThreshold;
  const double low = -kCandidateFactor * contrastThreshold;
  // Candidates of rows first .. end - 1 (counted from row 1) of level s,
  // in scan order.
  auto scan = [&](int s, std::int64_t first, std::int64_t end, std::vector<InterestPoint>* out) {
    for (int y = static_cast<int>(first) + 1; y <= end; ++y) {
      const float* row = &dog.images[(static_cast<std::size_t>(s - dog.firstLevel) * h + y) * w];
      for (int x = 1; x <= w - 2; ++x) {
        const float v = row[x];
        bool found = false;
        if (v >= high) found = BeatsNeighbours(row + x, rowStride, levelStride, v, true);
        if (!found && v <= low) found = BeatsNeighbours(row + x, rowStride, levelStride, v, false);
        if (found) {
          InterestPoint candidate{};
          candidate.row = y;
          candidate.column = x;
          candidate.level = s;
          out->push_back(candidate);
        }
      }
    }
  };
  for (int s = dog.firstLevel + 1; s <= dog.lastLevel - 2; ++s) {
    if (h - 2 <= 0) continue;
    // Bands of rows in parallel, each into a list of its own; the lists are
    // appended in band order, which is scan order.
    const std::int64_t rows = h - 2;
    const std::int64_t bandRows = std::max<std::int64_t>(8, rows / 64);
    const std::int64_t bands = (rows + bandRows - 1) / bandRows;
    std::vector<std::vector<InterestPoint>> found(static_cast<std::size_t>(bands));
    ParallelFor(bands, 1, [&](std::int64_t firstBand, std::int64_t endBand) {
      for (std::int64_t b = firstBand; b < endBand; ++b)
        scan(s, b * bandRows, std::min(rows, (b + 1) * bandRows),
             &found[static_cast<std::size_t>(b)]);
    });
    for (const std::vector<InterestPoint>& band : found)
      points->insert(points->end(), band.begin(), band.end());
  }
}

bool RefineInterestPoint(const DogStack& dog, const RefinementParameters& parameters,
                         InterestPoint* point) {
  const int w = dog.width, h = dog.height;
  int x = point->column, y = point->row;
  const int s = point->level;
  int stepX = 0, stepY = 0;
  float value = 0.0f, gradient[3] = {0, 0, 0}, hessian[3][3] = {};
  double offset[3] = {0, 0, 0};
  for (int pass = 0; pass < kMaxRefinementPasses; ++pass) {
    x += stepX;
    y += stepY;
    auto at = [&](int dx, int dy, int ds) { return DogAt(dog, x + dx, y + dy, s + ds); };
    value = at(0, 0, 0);
    // Derivatives by central differences, each stored in single precision.
    const float dX = (at(1, 0, 0) - at(-1, 0, 0)) * 0.5f;
    const float dY = (at(0, 1, 0) - at(0, -1, 0)) * 0.5f;
    const float dS = (at(0, 0, 1) - at(0, 0, -1)) * 0.5f;
    const float dXX = at(1, 0, 0) + at(-1, 0, 0) - 2 * value;
    const float dYY = at(0, 1, 0) + at(0, -1, 0) - 2 * value;
    const float dSS = at(0, 0, 1) + at(0, 0, -1) - 2 * value;
    const float dXY = (at(1, 1, 0) + at(-1, -1, 0) - at(-1, 1, 0) - at(1, -1, 0)) * 0.25f;
    const float dXS = (at(1, 0, 1) + at(-1, 0, -1) - at(-1, 0, 1) - at(1, 0, -1)) * 0.25f;
    const float dYS = (at(0, 1, 1) + at(0, -1, -1) - at(0, -1, 1) - at(0, 1, -1)) * 0.25f;
    gradient[0] = dX;
    gradient[1] = dY;
    gradient[2] = dS;
    hessian[0][0] = dXX; hessian[0][1] = dXY; hessian[0][2] = dXS;
    hessian[1][0] = dXY; hessian[1][1] = dYY; hessian[1][2] = dYS;
    hessian[2][0] = dXS; hessian[2][1] = dYS; hessian[2][2] = dSS;
    SolveOffset(hessian, gradient, offset);
    // Steps keep the point off the outer ring of samples.
    stepX = (offset[0] > 0.6 && x < w - 2) ? 1 : (offset[0] < -0.6 && x > 1) ? -1 : 0;
    stepY = (offset[1] > 0.6 && y < h - 2) ? 1 : (offset[1] < -0.6 && y > 1) ? -1 : 0;
    if (stepX == 0 && stepY == 0) break;
  }

  const double contrast =
      value + 0.5 * (gradient[0] * offset[0] + gradient[1] * offset[1] + gradient[2] * offset[2]);
  // Edge score from the single-precision derivatives; a zero denominator
  // gives an infinite or undefined score, which fails one of the tests below.
  const float trace = hessian[0][0] + hessian[1][1];
  const float determinant = hessian[0][0] * hessian[1][1] - hessian[0][1] * hessian[0][1];
  const float edgeScore = (trace * trace) / determinant;
  const double r = parameters.edgeRatio;
  const double edgeLimit = (r + 1) * (r + 1) / r;
  const double refinedX = x + offset[0];
  const double refinedY = y + offset[1];
  const double refinedS = s + offset[2];

  if (!(std::fabs(contrast) > parameters.contrastThreshold)) return false;
  if (!(edgeScore < edgeLimit) || !(edgeScore >= 0)) return false;
  if (!(std::fabs(offset[0]) < 1.5) || !(std::fabs(offset[1]) < 1.5) ||
      !(std::fabs(offset[2]) < 1.5))
    return false;
  if (!(refinedX >= 0 && refinedX <= w - 1 && refinedY >= 0 && refinedY <= h - 1)) return false;
  if (!(refinedS >= dog.firstLevel && refinedS <= dog.lastLevel)) return false;

  // 2^o is exact in single precision.
  const float p = std::ldexp(1.0f, parameters.octave);
  point->row = y;
  point->column = x;
  point->level = s;
  point->rowPosition = static_cast<float>(refinedY * p);
  point->columnPosition = static_cast<float>(refinedX * p);
  point->refinedLevel = static_cast<float>(refinedS);
  // Exponent and power of 2 in single precision.
  const float exponent = static_cast<float>(parameters.octave) +
                         point->refinedLevel / static_cast<float>(parameters.levelsPerOctave);
  point->scale = parameters.baseSigma * std::pow(2.0f, exponent);
  point->octave = parameters.octave;
  return true;
}

void RefineCandidates(const DogStack& dog, const RefinementParameters& parameters,
                      std::vector<InterestPoint>* points, std::size_t first) {
  // Every candidate is refined on its own (in parallel, into a copy and a
  // flag of its own); the survivors are then compacted in list order.
  const std::size_t count = points->size() > first ? points->size() - first : 0;
  std::vector<InterestPoint> refined(points->begin() + static_cast<std::ptrdiff_t>(first),
                                     points->end());
  std::vector<std::uint8_t> keep(count);
  ParallelFor(static_cast<std::int64_t>(count), 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      keep[static_cast<std::size_t>(i)] =
          RefineInterestPoint(dog, parameters, &refined[static_cast<std::size_t>(i)]) ? 1 : 0;
  });
  std::size_t kept = first;
  for (std::size_t i = 0; i < count; ++i)
    if (keep[i]) (*points)[kept++] = refined[i];
  points->resize(kept);
}

std::vector<InterestPoint> DetectInterestPoints(ScaleSpace* space, double contrastThreshold,
                                                double edgeRatio) {
  std::vector<InterestPoint> points;
  const int levels = space->lastLevel - space->firstLevel;  // DoG images per octave
  for (int o = space->firstOctave; o < space->firstOctave + space->octaveCount; ++o) {
    const int w = OctaveWidth(*space, o), h = OctaveHeight(*space, o);
    const std::size_t plane = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    float* dog = space->scratch.get();
    for (int i = 0; i < levels; ++i) {
      const float* lower = ScaleSpaceLevel(*space, o, space->firstLevel + i);
      const float* upper = lower + plane;
      float* out = dog + static_cast<std::size_t>(i) * plane;
      const std::int64_t samples = static_cast<std::int64_t>(plane);
      ParallelFor(samples, 1 << 15, [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t j = first; j < end; ++j) out[j] = upper[j] - lower[j];
      });
    }
    const DogStack stack{dog, w, h, space->firstLevel, space->lastLevel};
    const RefinementParameters parameters{o, space->levelsPerOctave, space->baseSigma,
                                          contrastThreshold, edgeRatio};
    const std::size_t first = points.size();
    FindDogExtrema(stack, contrastThreshold, &points);
    RefineCandidates(stack, parameters, &points, first);
  }
  return points;
}
