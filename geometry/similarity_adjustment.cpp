#include "geometry/similarity_adjustment.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A pivot this small against its scaled diagonal (1) means the matches do
// not determine the unknowns.
constexpr double kSmallestPivot = 1e-12;
// 1.4826 squared: the median absolute residual times 1.4826 estimates the
// deviation of normal errors.
constexpr double kMedianToDeviationSquared = 2.19810276;

// The unknowns of picture p start at 4 * column[p]: a, b and the map of the
// origin (tx, ty); -1 for a fixed picture.
struct Layout {
  std::vector<int> column;
  int free = 0;
};

// One coordinate row of a match: coefficients of (a, b, tx, ty) of the
// first and the second picture, and the constant part.
struct Row {
  double first[4];
  double second[4];
};

}  // namespace

Similarity SimilarityOf(const AffineTransform& t) { return Similarity{t.a, t.b, t.c, t.f}; }

AffineTransform TransformOf(const Similarity& s) {
  const float a = static_cast<float>(s.a), b = static_cast<float>(s.b);
  return AffineTransform{a, b, static_cast<float>(s.c), -b, a, static_cast<float>(s.f)};
}

Similarity InverseOf(const Similarity& s) {
  // [[a, b], [-b, a]] inverts to [[a, -b], [b, a]] / (a^2 + b^2).
  const double k = 1.0 / (s.a * s.a + s.b * s.b);
  const double a = s.a * k, b = -s.b * k;
  return Similarity{a, b, -(a * s.c + b * s.f), -(-b * s.c + a * s.f)};
}

void MapPoint(const Similarity& s, double x, double y, double* outX, double* outY) {
  *outX = (s.a * x + s.b * y) + s.c;
  *outY = (-s.b * x + s.a * y) + s.f;
}

double SquaredResidual(const PointMatch& m, const Similarity* similarities) {
  double x1, y1, x2, y2;
  MapPoint(similarities[m.first], m.x1, m.y1, &x1, &y1);
  MapPoint(similarities[m.second], m.x2, m.y2, &x2, &y2);
  const double dx = x1 - x2, dy = y1 - y2;
  return dx * dx + dy * dy;
}

bool SolveNormalEquations(double* matrix, double* rhs, int order) {
  const int n = order;
  std::vector<double> scale(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double d = matrix[i * n + i];
    if (!(d > 0.0)) return false;
    scale[i] = 1.0 / std::sqrt(d);
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) matrix[i * n + j] *= scale[i] * scale[j];
    rhs[i] *= scale[i];
  }
  // Cholesky: the lower triangle becomes L with matrix = L L^T.
  for (int j = 0; j < n; ++j) {
    double pivot = matrix[j * n + j];
    for (int k = 0; k < j; ++k) pivot -= matrix[j * n + k] * matrix[j * n + k];
    if (!(pivot > kSmallestPivot)) return false;
    const double root = std::sqrt(pivot);
    matrix[j * n + j] = root;
    for (int i = j + 1; i < n; ++i) {
      double v = matrix[i * n + j];
      for (int k = 0; k < j; ++k) v -= matrix[i * n + k] * matrix[j * n + k];
      matrix[i * n + j] = v / root;
    }
  }
  for (int i = 0; i < n; ++i) {
    double v = rhs[i];
    for (int k = 0; k < i; ++k) v -= matrix[i * n + k] * rhs[k];
    rhs[i] = v / matrix[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = rhs[i];
    for (int k = i + 1; k < n; ++k) v -= matrix[k * n + i] * rhs[k];
    rhs[i] = v / matrix[i * n + i];
  }
  for (int i = 0; i < n; ++i) rhs[i] *= scale[i];
  return true;
}

namespace {

// The two coordinate rows of a match, points taken from their pictures'
// origins: x' = a px + b py + tx, y' = -b px + a py + ty.
void RowsOf(const PointMatch& m, const double* originX, const double* originY, Row rows[2]) {
  const double px1 = m.x1 - originX[m.first], py1 = m.y1 - originY[m.first];
  const double px2 = m.x2 - originX[m.second], py2 = m.y2 - originY[m.second];
  rows[0] = Row{{px1, py1, 1.0, 0.0}, {-px2, -py2, -1.0, 0.0}};
  rows[1] = Row{{py1, -px1, 0.0, 1.0}, {-py2, px2, 0.0, -1.0}};
}

// The four numbers of a similarity taken at an origin, and back.
void ToLocal(const Similarity& s, double ox, double oy, double out[4]) {
  out[0] = s.a;
  out[1] = s.b;
  MapPoint(s, ox, oy, &out[2], &out[3]);
}

Similarity FromLocal(const double* v, double ox, double oy) {
  const double a = v[0], b = v[1];
  return Similarity{a, b, v[2] - (a * ox + b * oy), v[3] - (-b * ox + a * oy)};
}

// One weighted solve. False when singular.
bool SolveRound(const PointMatch* matches, int count, const Layout& layout, const double* originX,
                const double* originY, const std::vector<double>& weights,
                const std::vector<double>& fixedLocal, std::vector<double>* solution) {
  const int order = 4 * layout.free;
  std::vector<double> h(static_cast<std::size_t>(order) * order, 0.0);
  std::vector<double> g(static_cast<std::size_t>(order), 0.0);
  for (int k = 0; k < count; ++k) {
    const PointMatch& m = matches[k];
    const double w = weights[static_cast<std::size_t>(k)];
    Row rows[2];
    RowsOf(m, originX, originY, rows);
    const int c1 = layout.column[m.first], c2 = layout.column[m.second];
    for (const Row& row : rows) {
      // Unknowns of the row and their coefficients; the fixed pictures'
      // part is a constant moved to the right-hand side.
      int index[8];
      double value[8];
      int used = 0;
      double constant = 0.0;
      for (int side = 0; side < 2; ++side) {
        const double* coefficients = side == 0 ? row.first : row.second;
        const int picture = side == 0 ? m.first : m.second;
        const int column = side == 0 ? c1 : c2;
        for (int q = 0; q < 4; ++q) {
          if (column >= 0) {
            index[used] = 4 * column + q;
            value[used++] = coefficients[q];
          } else {
            constant += coefficients[q] * fixedLocal[static_cast<std::size_t>(4 * picture + q)];
          }
        }
      }
      for (int r = 0; r < used; ++r) {
        for (int c = 0; c < used; ++c)
          h[static_cast<std::size_t>(index[r]) * order + index[c]] += w * value[r] * value[c];
        g[static_cast<std::size_t>(index[r])] -= w * value[r] * constant;
      }
    }
  }
  if (!SolveNormalEquations(h.data(), g.data(), order)) return false;
  *solution = std::move(g);
  return true;
}

}  // namespace

bool AdjustSimilarities(const PointMatch* matches, int count, int pictures, const bool* fixed,
                        const double* originX, const double* originY, int rounds,
                        Similarity* similarities) {
  Layout layout;
  layout.column.assign(static_cast<std::size_t>(pictures), -1);
  for (int p = 0; p < pictures; ++p)
    if (!fixed[p]) layout.column[p] = layout.free++;
  std::vector<double> fixedLocal(static_cast<std::size_t>(4 * pictures), 0.0);
  for (int p = 0; p < pictures; ++p)
    if (fixed[p]) ToLocal(similarities[p], originX[p], originY[p], &fixedLocal[4 * p]);
  if (layout.free == 0) return true;

  std::vector<Similarity> current(similarities, similarities + pictures);
  std::vector<double> weights(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) weights[k] = matches[k].precision * matches[k].precision;
  std::vector<double> squared(static_cast<std::size_t>(count));
  std::vector<double> solution;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      // Cauchy weights from the residuals of the last solve, each measured
      // in its own precision.
      for (int k = 0; k < count; ++k) {
        const double p2 = matches[k].precision * matches[k].precision;
        squared[k] = p2 * SquaredResidual(matches[k], current.data());
      }
      std::vector<double> sorted(squared);
      const std::size_t middle = sorted.size() / 2;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle),
                       sorted.end());
      const double scale2 = std::max(kMinResidualScale * kMinResidualScale,
                                     kMedianToDeviationSquared * sorted[middle]);
      for (int k = 0; k < count; ++k) {
        const double p2 = matches[k].precision * matches[k].precision;
        weights[k] = p2 / (1.0 + squared[k] / scale2);
      }
    }
    if (!SolveRound(matches, count, layout, originX, originY, weights, fixedLocal, &solution))
      return false;
    for (int p = 0; p < pictures; ++p) {
      if (fixed[p]) continue;
      current[p] = FromLocal(&solution[static_cast<std::size_t>(4 * layout.column[p])],
                             originX[p], originY[p]);
    }
  }
  std::copy(current.begin(), current.end(), similarities);
  return true;
}
