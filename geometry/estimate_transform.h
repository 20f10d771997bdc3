// Random-sample-consensus estimation of a similarity between the two sides
// of a match list.
#pragma once

#include <cstdint>

#include "geometry/affine_transform.h"
#include "geometry/match_features.h"

// backward maps second-side positions to first-side positions, forward the
// reverse. Returns -1 when no usable estimate exists, else the best trial's
// inlier count (at least 5). Throws std::bad_alloc when memory runs out.
int EstimateTransform(const MatchPair* pairs, int count, AffineTransform* backward,
                      AffineTransform* forward);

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
