// Random-sample-consensus estimation of a similarity between the two sides
// of a match list.
#pragma once

#include <cstdint>
#include <memory>

#include "geometry/affine_transform.h"
#include "geometry/match_features.h"
#include "platform/platform.h"

// backward maps second-side positions to first-side positions, forward the
// reverse. Returns -1 when no usable estimate exists, else the best trial's
// inlier count (at least 5). Throws std::bad_alloc when memory runs out.
// Every trial draws from a generator of its own, seeded with the trial's
// number, so on a worker pool trials run side by side (a batch at a time,
// then taken in trial order) with the results of one thread.
int EstimateTransform(const MatchPair* pairs, int count, AffineTransform* backward,
                      AffineTransform* forward);

// The positions of both sides of every pair truncated toward zero, the rule
// of the inlier count inside a trial: x1[i], y1[i] of pairs[i].first and
// x2[i], y2[i] of pairs[i].second. One block, owned here.
struct TruncatedPositions {
  std::unique_ptr<std::int32_t[]> storage;
  const std::int32_t* x1 = nullptr;
  const std::int32_t* y1 = nullptr;
  const std::int32_t* x2 = nullptr;
  const std::int32_t* y2 = nullptr;
};
// Throws std::bad_alloc.
TruncatedPositions TruncatePositions(const MatchPair* pairs, int count);

// Pairs a trial draws.
constexpr int kTrialSampleSize = 4;

// What one trial drew: the FastFloor positions of its pairs in ascending
// pair order (x1, y1 of the first side, x2, y2 of the second), how many it
// chose, and the similarity fitted from first to second side.
struct TrialSample {
  std::int32_t x1[kTrialSampleSize], y1[kTrialSampleSize];
  std::int32_t x2[kTrialSampleSize], y2[kTrialSampleSize];
  int size = 0;
  AffineTransform model{};
};

// One random trial: up to 1000 draws of NextRuntimeRandom(random) mod count
// choose kTrialSampleSize distinct pairs (flags[0 .. count-1] mark them)
// into *sample. Returns the number of pairs the model explains, positions
// truncated toward zero; 0 when the fit fails. With `truncated`
// (TruncatePositions of the same pairs) the count reads the positions from
// there instead of truncating them again, with the same result. Trial t of
// an estimate draws from RuntimeRandom{t}.
int DrawSample(const MatchPair* pairs, int count, std::uint8_t* flags, RuntimeRandom* random,
               TrialSample* sample, const TruncatedPositions* truncated = nullptr);

// Least-squares similarity mapping (u, v) to (p, q) over n points. 0 on
// success; negative on failure, with *out the identity. A solution that is
// not finite counts as a failure.
int FitSimilarity(const std::int32_t* u, const std::int32_t* v, const std::int32_t* p,
                  const std::int32_t* q, int n, AffineTransform* out);
// Gaussian elimination without pivoting (row exchange on an exact zero).
// matrix is order x order, row-major, and is changed; so is rhs.
int SolveLinearSystem(float* matrix, int order, float* rhs, float* solution);
bool IsPlausibleTransform(const AffineTransform& t);
bool IsInlier(std::int32_t predictedX, std::int32_t predictedY, std::int32_t observedX,
              std::int32_t observedY);
