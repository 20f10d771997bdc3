#include "geometry/estimate_transform.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

namespace {

constexpr int kTrials = 5000;
constexpr int kMaxDraws = 1000;
// The trials stop once the best model explains 40 % of the pairs.
constexpr double kStopFactor = 2.5;
// Fewer pairs than this give no estimate at all; a best trial explaining
// this many or fewer gives no usable one.
constexpr int kMinPairs = 8;
constexpr int kMinInliers = 4;

// Float to integer by truncation toward zero, the rule of the inlier count
// inside a trial.
inline std::int32_t Truncate(float v) { return TruncateToInt32(v); }

// The pairs the model explains; position(i, &x1, &y1, &x2, &y2) gives the
// truncated positions of pair i.
template <class Positions>
int CountInliers(const AffineTransform& model, int count, Positions position) {
  int inliers = 0;
  for (int i = 0; i < count; ++i) {
    std::int32_t x1, y1, x2, y2;
    position(i, &x1, &y1, &x2, &y2);
    const IntPoint predicted = TransformPointInt(model, x1, y1);
    if (IsInlier(predicted.x, predicted.y, x2, y2)) ++inliers;
  }
  return inliers;
}

}  // namespace

namespace {

// Trials of one batch at most.
constexpr int kMaxBatch = 256;

// What one trial found, with its sample for the backward fit.
struct TrialOutcome {
  int inliers;
  TrialSample sample;
};

void RunTrial(const MatchPair* pairs, int count, const TruncatedPositions* truncated,
              std::uint8_t* flags, unsigned trial, TrialOutcome* out);

}  // namespace

bool IsInlier(std::int32_t predictedX, std::int32_t predictedY, std::int32_t observedX,
              std::int32_t observedY) {
  // 64-bit differences: a broken model may predict -2^31.
  const std::int64_t dx = static_cast<std::int64_t>(predictedX) - observedX;
  const std::int64_t dy = static_cast<std::int64_t>(predictedY) - observedY;
  return (dx < 0 ? -dx : dx) <= 14 && (dy < 0 ? -dy : dy) <= 4;
}

bool IsPlausibleTransform(const AffineTransform& t) {
  // The element bounds and the products are taken in double precision.
  const double a = t.a, b = t.b, d = t.d, e = t.e;
  if (!(std::fabs(a) <= 1.6 && std::fabs(b) <= 1.6 && std::fabs(d) <= 1.6 &&
        std::fabs(e) <= 1.6))
    return false;
  const double area = std::fabs(a * e) + std::fabs(b * d);
  return area >= 0.5 && area <= 2.0;
}

int SolveLinearSystem(float* matrix, int order, float* rhs, float* solution) {
  const int n = order;
  if (n < 1) return -1;
  float* const m = matrix;
  float* const r = rhs;
  float* const s = solution;
  auto at = [m, n](int row, int column) -> float& { return m[row * n + column]; };

  for (int i = 0; i < n; ++i) s[i] = 0.0f;
  for (int i = 0; i + 1 < n; ++i) {
    if (at(i, i) == 0.0f) {
      int pivotRow = -1;
      for (int j = i + 1; j < n; ++j) {
        if (at(j, i) != 0.0f) {
          pivotRow = j;
          break;
        }
      }
      // No pivot: the column is left as it is (back substitution then gives
      // a non-finite solution, which the callers reject).
      if (pivotRow < 0) continue;
      for (int k = i; k < n; ++k) {
        const float t = at(i, k);
        at(i, k) = at(pivotRow, k);
        at(pivotRow, k) = t;
      }
      const float t = r[i];
      r[i] = r[pivotRow];
      r[pivotRow] = t;
    }
    for (int j = i + 1; j < n; ++j) {
      const float factor = at(j, i) / at(i, i);
      at(j, i) = 0.0f;
      r[j] -= factor * r[i];
      for (int k = i + 1; k < n; ++k) at(j, k) -= factor * at(i, k);
    }
  }
  if (at(n - 1, n - 1) == 0.0f) return -1;

  s[n - 1] = r[n - 1] / at(n - 1, n - 1);
  for (int i = n - 2; i >= 0; --i) {
    s[i] = r[i] / at(i, i);
    for (int j = i + 1; j < n; ++j) s[i] -= s[j] * at(i, j) / at(i, i);
  }
  return 0;
}

int FitSimilarity(const std::int32_t* u, const std::int32_t* v, const std::int32_t* p,
                  const std::int32_t* q, int n, AffineTransform* out) {
  // Normal equations of p = alpha*u + beta*v + tx and q = -beta*u + alpha*v
  // + ty, accumulated in single precision from the sum and the difference
  // of the two equations of every point (which doubles them).
  float m[16] = {};
  float r[4] = {};
  for (int i = 0; i < n; ++i) {
    const float fu = static_cast<float>(u[i]), fv = static_cast<float>(v[i]);
    const float fp = static_cast<float>(p[i]), fq = static_cast<float>(q[i]);
    const float g1[4] = {fu + fv, fv - fu, 1.0f, 1.0f};
    const float g2[4] = {fu - fv, fu + fv, 1.0f, -1.0f};
    const float value1 = fp + fq;
    const float value2 = fp - fq;
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column)
        m[row * 4 + column] += g1[row] * g1[column] + g2[row] * g2[column];
      r[row] += value1 * g1[row] + value2 * g2[row];
    }
  }
  float s[4];
  if (SolveLinearSystem(m, 4, r, s) != 0 || !std::isfinite(s[0]) || !std::isfinite(s[1]) ||
      !std::isfinite(s[2]) || !std::isfinite(s[3])) {
    SetIdentity(out);
    return -1;
  }
  const float alpha = s[0], beta = s[1], tx = s[2], ty = s[3];
  *out = AffineTransform{alpha, beta, tx, -beta, alpha, ty};
  return 0;
}

TruncatedPositions TruncatePositions(const MatchPair* pairs, int count) {
  const std::uint64_t entries = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  TruncatedPositions out;
  out.storage.reset(NewArray<std::int32_t>(4 * entries));
  std::int32_t* x1 = out.storage.get();
  std::int32_t* y1 = x1 + entries;
  std::int32_t* x2 = y1 + entries;
  std::int32_t* y2 = x2 + entries;
  for (std::uint64_t i = 0; i < entries; ++i) {
    x1[i] = Truncate(pairs[i].first.x);
    y1[i] = Truncate(pairs[i].first.y);
    x2[i] = Truncate(pairs[i].second.x);
    y2[i] = Truncate(pairs[i].second.y);
  }
  out.x1 = x1;
  out.y1 = y1;
  out.x2 = x2;
  out.y2 = y2;
  return out;
}

int DrawSample(const MatchPair* pairs, int count, std::uint8_t* flags, RuntimeRandom* random,
               TrialSample* sample, const TruncatedPositions* truncated) {
  for (int i = 0; i < count; ++i) flags[i] = 0;
  int chosen = 0;
  for (int draw = 0; chosen < kTrialSampleSize && draw < kMaxDraws; ++draw) {
    const int index = NextRuntimeRandom(random) % count;
    if (flags[index]) continue;
    flags[index] = 1;
    ++chosen;
  }

  int n = 0;
  for (int i = 0; i < count && n < chosen; ++i) {
    if (!flags[i]) continue;
    sample->x1[n] = FastFloor(pairs[i].first.x);
    sample->y1[n] = FastFloor(pairs[i].first.y);
    sample->x2[n] = FastFloor(pairs[i].second.x);
    sample->y2[n] = FastFloor(pairs[i].second.y);
    ++n;
  }
  sample->size = n;
  AffineTransform* model = &sample->model;
  if (FitSimilarity(sample->x1, sample->y1, sample->x2, sample->y2, n, model) != 0) return 0;

  if (truncated) {
    const TruncatedPositions& t = *truncated;
    return CountInliers(*model, count, [&t](int i, std::int32_t* px1, std::int32_t* py1,
                                            std::int32_t* px2, std::int32_t* py2) {
      *px1 = t.x1[i];
      *py1 = t.y1[i];
      *px2 = t.x2[i];
      *py2 = t.y2[i];
    });
  }
  return CountInliers(*model, count, [pairs](int i, std::int32_t* px1, std::int32_t* py1,
                                             std::int32_t* px2, std::int32_t* py2) {
    *px1 = Truncate(pairs[i].first.x);
    *py1 = Truncate(pairs[i].first.y);
    *px2 = Truncate(pairs[i].second.x);
    *py2 = Truncate(pairs[i].second.y);
  });
}

namespace {

// Trial `trial`, seeded with its own number: the samples depend on nothing
// else.
void RunTrial(const MatchPair* pairs, int count, const TruncatedPositions* truncated,
              std::uint8_t* flags, unsigned trial, TrialOutcome* out) {
  RuntimeRandom random{trial};
  out->sample.size = 0;
  out->inliers = DrawSample(pairs, count, flags, &random, &out->sample, truncated);
}

// The trials' inputs and the best trial so far, whose model (and the
// backward fit of its sample) is the estimate until a better one comes.
struct TrialSearch {
  const MatchPair* pairs;
  int count;
  const TruncatedPositions* truncated;
  AffineTransform* backward;
  AffineTransform* forward;
  int best = 0;
};

// Takes a trial's model when it beats the best so far; true when the
// trials are to stop.
bool AcceptTrial(const TrialOutcome& o, TrialSearch* search) {
  const TrialSample& sample = o.sample;
  if (o.inliers <= 0 || o.inliers <= search->best || !IsPlausibleTransform(sample.model))
    return false;
  search->best = o.inliers;
  *search->forward = sample.model;
  FitSimilarity(sample.x2, sample.y2, sample.x1, sample.y1, sample.size, search->backward);
  return search->count <= kStopFactor * search->best;
}

// The trials one after the other, on this thread.
void RunTrialsInOrder(std::uint8_t* flags, TrialSearch* search) {
  for (int trial = 0; trial < kTrials; ++trial) {
    TrialOutcome o;
    RunTrial(search->pairs, search->count, search->truncated, flags, static_cast<unsigned>(trial),
             &o);
    if (AcceptTrial(o, search)) break;
  }
}

// Batches of trials side by side, taken in trial order: the trials after
// the one that stops are wasted, nothing else changes. Batches grow, since
// early stops come early. A batch is cut into lanes of consecutive trials,
// each lane with selection flags of its own.
void RunTrialsInBatches(int threads, TrialSearch* search) {
  const std::uint64_t entries = static_cast<std::uint64_t>(search->count);
  const int lanes = std::min(kMaxBatch, 4 * threads);
  std::unique_ptr<std::uint8_t[]> laneFlags(
      NewArray<std::uint8_t>(static_cast<std::uint64_t>(lanes) * entries));
  std::vector<TrialOutcome> batch(kMaxBatch);
  int size = threads;
  bool stop = false;
  for (int first = 0; first < kTrials && !stop;
       first += size, size = std::min(size * 2, kMaxBatch)) {
    const int n = std::min(size, kTrials - first);
    const int used = std::min(n, lanes);
    ParallelFor(used, 1, [&](std::int64_t firstLane, std::int64_t endLane) {
      for (std::int64_t lane = firstLane; lane < endLane; ++lane) {
        std::uint8_t* own = laneFlags.get() + static_cast<std::size_t>(lane) * entries;
        for (std::int64_t i = n * lane / used; i < n * (lane + 1) / used; ++i)
          RunTrial(search->pairs, search->count, search->truncated, own,
                   static_cast<unsigned>(first + i), &batch[static_cast<std::size_t>(i)]);
      }
    });
    for (int i = 0; i < n && !stop; ++i) stop = AcceptTrial(batch[static_cast<std::size_t>(i)], search);
  }
}

// Room for the FastFloor positions of every pair.
struct PositionLists {
  std::unique_ptr<std::int32_t[]> x1, y1, x2, y2;
};

// Refits both directions on every pair the chosen model (*forward)
// explains, positions by FastFloor. A direction whose fit fails or is
// implausible becomes the inverse of the other.
void RefitOnInliers(const MatchPair* pairs, int count, PositionLists* lists,
                    AffineTransform* backward, AffineTransform* forward) {
  std::int32_t* x1 = lists->x1.get();
  std::int32_t* y1 = lists->y1.get();
  std::int32_t* x2 = lists->x2.get();
  std::int32_t* y2 = lists->y2.get();
  const AffineTransform chosen = *forward;
  int selected = 0;
  for (int i = 0; i < count; ++i) {
    const std::int32_t fx = FastFloor(pairs[i].first.x), fy = FastFloor(pairs[i].first.y);
    const std::int32_t sx = FastFloor(pairs[i].second.x), sy = FastFloor(pairs[i].second.y);
    const IntPoint predicted = TransformPointInt(chosen, fx, fy);
    if (!IsInlier(predicted.x, predicted.y, sx, sy)) continue;
    x1[selected] = fx;
    y1[selected] = fy;
    x2[selected] = sx;
    y2[selected] = sy;
    ++selected;
  }
  const bool forwardFitted =
      FitSimilarity(x1, y1, x2, y2, selected, forward) == 0 && IsPlausibleTransform(*forward);
  const bool backwardFitted =
      FitSimilarity(x2, y2, x1, y1, selected, backward) == 0 && IsPlausibleTransform(*backward);
  if (forwardFitted && !backwardFitted) {
    InvertTransform(*forward, backward);
  } else if (backwardFitted && !forwardFitted) {
    InvertTransform(*backward, forward);
  }
}

}  // namespace

int EstimateTransform(const MatchPair* pairs, int count, AffineTransform* backward,
                      AffineTransform* forward) {
  if (count < kMinPairs) return -1;

  const std::uint64_t entries = static_cast<std::uint64_t>(count);
  PositionLists lists;
  lists.x1.reset(NewZeroedArray<std::int32_t>(entries));
  lists.y1.reset(NewZeroedArray<std::int32_t>(entries));
  lists.x2.reset(NewZeroedArray<std::int32_t>(entries));
  lists.y2.reset(NewZeroedArray<std::int32_t>(entries));
  std::unique_ptr<std::uint8_t[]> flags(NewZeroedArray<std::uint8_t>(entries));
  // Truncated once here rather than once per trial.
  const TruncatedPositions truncated = TruncatePositions(pairs, count);

  TrialSearch search{pairs, count, &truncated, backward, forward};
  const int threads = WorkerPoolThreads(CurrentWorkerPool());
  if (threads <= 1) {
    RunTrialsInOrder(flags.get(), &search);
  } else {
    RunTrialsInBatches(threads, &search);
  }
  if (search.best == 0) return -1;

  RefitOnInliers(pairs, count, &lists, backward, forward);
  return search.best <= kMinInliers ? -1 : search.best;
}
