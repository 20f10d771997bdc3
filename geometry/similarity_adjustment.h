// One adjustment of many pictures' similarities at once: every picture's
// map into the mosaic is solved over all matched points of every pair
// together (the fixed pictures, the reference among them, keep theirs),
// with robust weights that take the pull of wrong points away. A
// similarity is linear in its four numbers, so each round of weights is
// one linear least-squares solve, done here on the normal equations in
// double precision and in a fixed order: the result is the same on every
// machine and for any thread count. No library function but the correctly
// rounded square root is used.
#pragma once

#include <cstdint>

#include "geometry/affine_transform.h"

// Maps (x, y) to (a x + b y + c, -b x + a y + f).
struct Similarity {
  double a, b, c, f;
};

// The similarity an estimate holds (a, b, c and f of a transform filled as
// one), in double precision, and back (each number rounded to a float).
Similarity SimilarityOf(const AffineTransform& t);
AffineTransform TransformOf(const Similarity& s);
Similarity InverseOf(const Similarity& s);
void MapPoint(const Similarity& s, double x, double y, double* outX, double* outY);

// Picture `first` shows at (x1, y1) what picture `second` shows at
// (x2, y2). precision is one over the point's expected error in pixels (1
// for a point placed to a fraction of a pixel): its squared residual
// counts precision^2 times.
struct PointMatch {
  std::int32_t first;
  std::int32_t second;
  double x1, y1;
  double x2, y2;
  double precision;
};

// Solves the similarities (picture to mosaic) of every picture whose
// fixed[] entry is false, minimising the weighted squared distances between
// S_first(x1, y1) and S_second(x2, y2) over the matches, in `rounds` rounds:
// the first with the precisions' weights, each further one with Cauchy
// weights from the last round's residuals (their scale 1.48 times the
// median residual, at least kMinResidualScale). (originX, originY) per
// picture are where its numbers are taken (its centre: better conditioned
// than its corner). similarities[] holds the fixed pictures' maps and
// receives the others'. False, with similarities[] untouched, when the
// matches do not determine every free picture.
constexpr double kMinResidualScale = 0.3;
bool AdjustSimilarities(const PointMatch* matches, int count, int pictures, const bool* fixed,
                        const double* originX, const double* originY, int rounds,
                        Similarity* similarities);

// The squared residual of one match under the given maps.
double SquaredResidual(const PointMatch& m, const Similarity* similarities);

// Solves the symmetric positive definite system matrix * x = rhs of the
// given order in place: x is written into rhs; matrix (row-major) is
// changed. Scaled by the diagonal, then Cholesky. False when it is not
// positive definite to working precision.
bool SolveNormalEquations(double* matrix, double* rhs, int order);
