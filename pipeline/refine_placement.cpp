#include "pipeline/refine_placement.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "geometry/estimate_transform.h"
#include "geometry/similarity_adjustment.h"
#include "pipeline/working_picture.h"
#include "platform/worker_pool.h"

// Why these steps. Features are found on working pictures whose longer side
// is 500 pixels, so a feature's full-size position is only as good as a
// working pixel scaled up (6 full-size pixels on 3000-pixel pictures), and
// registration chains the pictures one by one, so such errors add up along
// a chain. Here each inlier of a registered pair is placed again on the
// full-size patches (geometry/patch_alignment.h), which brings its error to
// a small fraction of a pixel; points that do not settle, or that disagree
// with the rest of their pair, are dropped. Then one least-squares
// adjustment over every registered pair (not only the chain registration
// used) places all pictures at once.

namespace {

// A pair keeps its refined points when at least this many survive;
// otherwise its inliers count, with the working pictures' precision.
constexpr int kMinRefinedPoints = 6;
// A refined point disagrees with its pair when the pair's similarity
// misses it by more than three deviations and more than this (pixels).
constexpr double kDisagreement = 1.0;
// Rounds of the adjustments: the pair fit and the whole set.
constexpr int kPairRounds = 4;
constexpr int kSetRounds = 6;
// The comparison that keeps a picture's old map: each point's squared
// residual (in its precision) counts up to this many squared pixels.
constexpr double kCostCap = 4.0;

// s1 after s2.
Similarity Compose(const Similarity& s1, const Similarity& s2) {
  Similarity out;
  out.a = s1.a * s2.a - s1.b * s2.b;
  out.b = s1.a * s2.b + s1.b * s2.a;
  MapPoint(s1, s2.c, s2.f, &out.c, &out.f);
  return out;
}

struct PairWork {
  int first, second;
  const std::vector<MatchedPoint>* inliers;
  std::size_t firstJob;  // its points' entries in the alignment results
};

// The refined points of one pair that agree with the pair's similarity
// (fitted to them robustly), in their order; empty when too few remain.
std::vector<PointMatch> AgreeingPoints(const std::vector<PointMatch>& points, double originX1,
                                       double originY1, double originX2, double originY2) {
  std::vector<PointMatch> kept(points);
  for (int pass = 0; pass < 2 && static_cast<int>(kept.size()) >= kMinRefinedPoints; ++pass) {
    const bool fixed[2] = {true, false};
    const double originX[2] = {originX1, originX2}, originY[2] = {originY1, originY2};
    Similarity maps[2] = {Similarity{1.0, 0.0, 0.0, 0.0}, Similarity{1.0, 0.0, 0.0, 0.0}};
    std::vector<PointMatch> local(kept);
    for (PointMatch& m : local) {
      m.first = 0;
      m.second = 1;
    }
    if (!AdjustSimilarities(local.data(), static_cast<int>(local.size()), 2, fixed, originX,
                            originY, kPairRounds, maps))
      return {};
    std::vector<double> squared(local.size());
    for (std::size_t k = 0; k < local.size(); ++k) squared[k] = SquaredResidual(local[k], maps);
    std::vector<double> sorted(squared);
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle),
                     sorted.end());
    // Three deviations, the deviation 1.4826 times the median residual.
    const double limit = std::max(kDisagreement * kDisagreement, 9.0 * 2.19810276 * sorted[middle]);
    std::vector<PointMatch> agreeing;
    for (std::size_t k = 0; k < local.size(); ++k)
      if (squared[k] <= limit) agreeing.push_back(kept[k]);
    const bool changed = agreeing.size() != kept.size();
    kept.swap(agreeing);
    if (!changed) break;
  }
  if (static_cast<int>(kept.size()) < kMinRefinedPoints) return {};
  return kept;
}

// Sum over the matches of picture p of the capped squared residuals.
double PictureCost(const std::vector<PointMatch>& matches, int p, const Similarity* maps) {
  double cost = 0.0;
  for (const PointMatch& m : matches) {
    if (m.first != p && m.second != p) continue;
    const double r2 = m.precision * m.precision * SquaredResidual(m, maps);
    cost += std::min(r2, kCostCap);
  }
  return cost;
}

void Distances(const std::vector<PointMatch>& points, const Similarity* maps, double* rms,
               double* largest) {
  double sum = 0.0, most = 0.0;
  for (const PointMatch& m : points) {
    const double r2 = SquaredResidual(m, maps);
    sum += r2;
    most = std::max(most, r2);
  }
  *rms = points.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(points.size()));
  *largest = std::sqrt(most);
}

}  // namespace

std::vector<MatchedPoint> InlierPoints(const MatchPair* pairs, int count,
                                       const AffineTransform& forward) {
  std::vector<MatchedPoint> out;
  for (int k = 0; k < count; ++k) {
    const Feature& a = pairs[k].first;
    const Feature& b = pairs[k].second;
    const IntPoint predicted = TransformPointInt(forward, FastFloor(a.x), FastFloor(a.y));
    if (IsInlier(predicted.x, predicted.y, FastFloor(b.x), FastFloor(b.y)))
      out.push_back(MatchedPoint{a.x, a.y, b.x, b.y});
  }
  return out;
}

namespace {

// Registration's placement as the refinement starts from it: each placed
// picture's map into the mosaic, and where each picture's numbers are taken
// (its centre).
struct Start {
  std::vector<Similarity> before;
  std::vector<bool> placed;
  std::vector<double> originX, originY;
};

Start StartOf(const RefinementInput& in, const AffineTransform* mosaicToImage) {
  const std::size_t n = static_cast<std::size_t>(in.n);
  Start s;
  s.before.assign(n, Similarity{1.0, 0.0, 0.0, 0.0});
  s.placed.assign(n, false);
  s.originX.resize(n);
  s.originY.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    s.placed[p] = in.placementState[p] > 0;
    if (s.placed[p]) s.before[p] = InverseOf(SimilarityOf(mosaicToImage[p]));
    s.originX[p] = 0.5 * (in.widths[p] - 1);
    s.originY[p] = 0.5 * (in.heights[p] - 1);
  }
  return s;
}

// The pairs of placed pictures that registration counted, in pair order,
// and how many inliers they have together (*jobs).
std::vector<PairWork> RegisteredPairs(const RefinementInput& in, const Start& s, std::size_t* jobs) {
  const int n = in.n;
  std::vector<PairWork> pairs;
  *jobs = 0;
  for (int i = 0, index = 0; i < n - 1; ++i)
    for (int j = i + 1; j < n; ++j, ++index) {
      if (!s.placed[i] || !s.placed[j] || in.inlierMatrix[static_cast<std::size_t>(i) * n + j] <= 0)
        continue;
      const std::vector<MatchedPoint>* inliers = &in.pairInliers[index];
      pairs.push_back(PairWork{i, j, inliers, *jobs});
      *jobs += inliers->size();
    }
  return pairs;
}

// Every inlier of every pair placed on the full-size patches, side by side
// on the pool; entry firstJob + k is inlier k of its pair.
std::vector<PatchAlignment> AlignInliers(const RefinementInput& in, const std::vector<PairWork>& pairs,
                                         std::size_t jobs, const Start& s) {
  std::vector<const PairWork*> jobPair(jobs);
  for (const PairWork& pair : pairs)
    for (std::size_t k = 0; k < pair.inliers->size(); ++k) jobPair[pair.firstJob + k] = &pair;
  std::vector<PatchAlignment> aligned(jobs);
  ParallelFor(static_cast<std::int64_t>(jobs), 4, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t job = first; job < end; ++job) {
      const PairWork& pair = *jobPair[static_cast<std::size_t>(job)];
      const MatchedPoint& point = (*pair.inliers)[static_cast<std::size_t>(job) - pair.firstJob];
      const FeaturePatches& a = in.patches[pair.first];
      const FeaturePatches& b = in.patches[pair.second];
      const int pa = PatchAt(a, point.x1, point.y1), pb = PatchAt(b, point.x2, point.y2);
      if (pa < 0 || pb < 0) continue;
      // The second picture into the first, through the mosaic.
      const Similarity secondToFirst =
          Compose(InverseOf(s.before[pair.first]), s.before[pair.second]);
      aligned[static_cast<std::size_t>(job)] =
          AlignPatch(ViewOfPatch(a, pa), ViewOfPatch(b, pb), point.x2, point.y2,
                     SimilarityLinear{secondToFirst.a, secondToFirst.b});
    }
  });
  return aligned;
}

// The points the adjustment solves over: per pair, the refined ones that
// agree with the pair, else its inliers at the working pictures' precision.
struct PairPoints {
  std::vector<PointMatch> all;                   // pair after pair
  std::vector<std::vector<PointMatch>> perPair;  // the same, by pair
  std::vector<int> refined;                      // per pair, how many were refined
};

PairPoints PointsOfPairs(const RefinementInput& in, const std::vector<PairWork>& pairs,
                         const std::vector<PatchAlignment>& aligned, const Start& s) {
  PairPoints out;
  out.perPair.resize(pairs.size());
  out.refined.assign(pairs.size(), 0);
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const PairWork& pair = pairs[q];
    const int i = pair.first, j = pair.second;
    std::vector<PointMatch> refined;
    for (std::size_t k = 0; k < pair.inliers->size(); ++k) {
      const PatchAlignment& result = aligned[pair.firstJob + k];
      if (!result.found) continue;
      const MatchedPoint& point = (*pair.inliers)[k];
      refined.push_back(PointMatch{i, j, result.x, result.y, point.x2, point.y2, 1.0});
    }
    std::vector<PointMatch> points =
        AgreeingPoints(refined, s.originX[i], s.originY[i], s.originX[j], s.originY[j]);
    out.refined[q] = static_cast<int>(points.size());
    if (points.empty()) {
      const float scale = std::max(WorkingSizeOf(in.widths[i], in.heights[i]).scale,
                                   WorkingSizeOf(in.widths[j], in.heights[j]).scale);
      for (const MatchedPoint& point : *pair.inliers)
        points.push_back(PointMatch{i, j, point.x1, point.y1, point.x2, point.y2, 1.0 / scale});
    }
    out.all.insert(out.all.end(), points.begin(), points.end());
    out.perPair[q].swap(points);
  }
  return out;
}

// All pictures at once; a picture the adjustment makes worse keeps its map
// (becomes fixed) and the others are solved again around it. *fixedFlags
// starts with the reference and the pictures not placed; *after receives
// the maps. False, with *after registration's, when the points do not
// determine the free pictures.
bool AdjustNeverWorse(const std::vector<PointMatch>& matches, const Start& s,
                      std::vector<bool>* fixedFlags, std::vector<Similarity>* after) {
  const int n = static_cast<int>(s.before.size());
  std::unique_ptr<bool[]> fixed(new bool[static_cast<std::size_t>(n)]);
  for (int attempt = 0; attempt < n; ++attempt) {
    for (int p = 0; p < n; ++p) fixed[p] = (*fixedFlags)[p];
    *after = s.before;
    if (!AdjustSimilarities(matches.data(), static_cast<int>(matches.size()), n, fixed.get(),
                            s.originX.data(), s.originY.data(), kSetRounds, after->data())) {
      *after = s.before;
      return false;
    }
    bool worse = false;
    for (int p = 0; p < n; ++p) {
      if ((*fixedFlags)[p]) continue;
      if (PictureCost(matches, p, after->data()) > PictureCost(matches, p, s.before.data())) {
        (*fixedFlags)[p] = true;
        worse = true;
      }
    }
    if (!worse) break;
  }
  return true;
}

// The outline as registration grows it: the reference's box, then every
// placed picture's box through its inverted map.
Quad OutlineOf(const RefinementInput& in, const Start& s, const AffineTransform* mosaicToImage) {
  Quad outline;
  QuadFromBounds(0, in.widths[in.reference] - 1, 0, in.heights[in.reference] - 1, &outline);
  for (int p = 0; p < in.n; ++p) {
    if (!s.placed[p] || p == in.reference) continue;
    AffineTransform inverse;
    InvertTransform(mosaicToImage[p], &inverse);
    outline = UnionBox(ImageOutline(in.widths[p], in.heights[p], inverse), outline);
  }
  return outline;
}

void FillReport(const std::vector<PairWork>& pairs, const PairPoints& points, const Start& s,
                const std::vector<Similarity>& after, RefinementReport* report) {
  report->pairs.clear();
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    PairRefinement r;
    r.first = pairs[q].first;
    r.second = pairs[q].second;
    r.inliers = static_cast<int>(pairs[q].inliers->size());
    r.refined = points.refined[q];
    Distances(points.perPair[q], s.before.data(), &r.rmsBefore, &r.maxBefore);
    Distances(points.perPair[q], after.data(), &r.rmsAfter, &r.maxAfter);
    report->pairs.push_back(r);
  }
}

}  // namespace

void RefinePlacement(const RefinementInput& in, AffineTransform* mosaicToImage,
                     Quad* mosaicOutline, RefinementReport* report) {
  const int n = in.n;
  const Start s = StartOf(in, mosaicToImage);
  std::size_t jobs = 0;
  const std::vector<PairWork> pairs = RegisteredPairs(in, s, &jobs);
  const PairPoints points = PointsOfPairs(in, pairs, AlignInliers(in, pairs, jobs, s), s);

  std::vector<bool> fixedFlags(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) fixedFlags[p] = !s.placed[p] || p == in.reference;
  std::vector<Similarity> after;
  const bool solved = AdjustNeverWorse(points.all, s, &fixedFlags, &after);

  // Pictures that kept registration's map keep its very numbers.
  const std::vector<AffineTransform> old(mosaicToImage, mosaicToImage + n);
  std::vector<bool> adjusted(static_cast<std::size_t>(n), false);
  bool any = false;
  for (int p = 0; p < n; ++p) {
    if (!solved || fixedFlags[p]) continue;
    adjusted[p] = true;
    any = true;
    mosaicToImage[p] = TransformOf(InverseOf(after[p]));
  }
  if (any) *mosaicOutline = OutlineOf(in, s, mosaicToImage);

  if (!report) return;
  FillReport(pairs, points, s, after, report);
  report->mosaicToImageBefore = old;
  report->mosaicToImageAfter.assign(mosaicToImage, mosaicToImage + n);
  report->adjusted = adjusted;
}
