// All pictures' similarities solved together: matched points of a grid of
// pictures with known maps, with noise and wrong points among them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/similarity_adjustment.h"
#include "tests/support/test_images.h"

namespace {

constexpr int kColumns = 3, kRows = 2, kPictures = kColumns * kRows;
constexpr int kWidth = 1000, kHeight = 750;

// Picture p of a 3 x 2 grid: turned and scaled a little, overlapping its
// neighbours by about a third. Picture 0 is the reference (the identity).
Similarity TruthOf(int p) {
  if (p == 0) return Similarity{1.0, 0.0, 0.0, 0.0};
  const double angle = 0.02 * ((p % 3) - 1) + 0.01 * p, scale = 1.0 + 0.01 * (p - 3);
  return Similarity{scale * std::cos(angle), scale * std::sin(angle), 650.0 * (p % kColumns),
                    500.0 * (p / kColumns)};
}

// Points of every pair of pictures that share some: mosaic points seen by
// both, with noise of `noise` pixels and every tenth point `wrong` pixels
// off.
std::vector<PointMatch> MatchesOfTheGrid(double noise, double wrong) {
  std::vector<PointMatch> matches;
  Lcg random{99};
  auto jitter = [&] { return noise * (2.0 * random.FineUnit() - 1.0); };
  for (int i = 0; i < kPictures; ++i)
    for (int j = i + 1; j < kPictures; ++j) {
      const Similarity toI = InverseOf(TruthOf(i)), toJ = InverseOf(TruthOf(j));
      int shared = 0;
      for (int k = 0; k < 4000 && shared < 40; ++k) {
        const double mx = -100.0 + 1600.0 * random.FineUnit(), my = -100.0 + 1300.0 * random.FineUnit();
        double xi, yi, xj, yj;
        MapPoint(toI, mx, my, &xi, &yi);
        MapPoint(toJ, mx, my, &xj, &yj);
        if (xi < 0 || yi < 0 || xi > kWidth || yi > kHeight || xj < 0 || yj < 0 || xj > kWidth ||
            yj > kHeight)
          continue;
        PointMatch m{i, j, xi + jitter(), yi + jitter(), xj + jitter(), yj + jitter(), 1.0};
        if (++shared % 10 == 0) m.x1 += wrong;
        matches.push_back(m);
      }
    }
  return matches;
}

// Largest distance at the picture corners between the solved and the true
// maps into the mosaic.
double WorstCorner(const Similarity* solved) {
  double worst = 0.0;
  for (int p = 0; p < kPictures; ++p)
    for (const double x : {0.0, double(kWidth)})
      for (const double y : {0.0, double(kHeight)}) {
        double sx, sy, tx, ty;
        MapPoint(solved[p], x, y, &sx, &sy);
        MapPoint(TruthOf(p), x, y, &tx, &ty);
        worst = std::max(worst, std::hypot(sx - tx, sy - ty));
      }
  return worst;
}

struct Solve {
  bool ok;
  std::vector<Similarity> maps;
};

Solve SolveGrid(const std::vector<PointMatch>& matches, int rounds, const std::vector<bool>& fixedFlags) {
  bool fixed[kPictures];
  double ox[kPictures], oy[kPictures];
  Solve s{false, std::vector<Similarity>(kPictures, Similarity{1.0, 0.0, 0.0, 0.0})};
  for (int p = 0; p < kPictures; ++p) {
    fixed[p] = fixedFlags[p];
    if (fixed[p]) s.maps[p] = TruthOf(p);
    ox[p] = kWidth / 2.0;
    oy[p] = kHeight / 2.0;
  }
  s.ok = AdjustSimilarities(matches.data(), static_cast<int>(matches.size()), kPictures, fixed, ox, oy,
                            rounds, s.maps.data());
  return s;
}

TEST(AdjustSimilaritiesTest, RecoversEveryPictureOfAGrid) {
  const std::vector<bool> referenceFixed = {true, false, false, false, false, false};
  struct Case {
    const char* name;
    double noise, wrong;
    int rounds;
    double within;
  };
  const Case cases[] = {
      {"exact points, one solve", 0.0, 0.0, 1, 1e-6},
      {"noisy points", 0.1, 0.0, 6, 0.35},
      {"noisy points, every tenth 15 px off, robust rounds", 0.1, 15.0, 6, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Solve s = SolveGrid(MatchesOfTheGrid(c.noise, c.wrong), c.rounds, referenceFixed);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.maps[0].a, 1.0);
    EXPECT_EQ(s.maps[0].c, 0.0);
    EXPECT_LT(WorstCorner(s.maps.data()), c.within) << WorstCorner(s.maps.data());
  }
  // Without the robust rounds the wrong points pull the pictures away.
  const Solve plain = SolveGrid(MatchesOfTheGrid(0.1, 15.0), 1, referenceFixed);
  ASSERT_TRUE(plain.ok);
  EXPECT_GT(WorstCorner(plain.maps.data()), 2.0) << WorstCorner(plain.maps.data());
}

TEST(AdjustSimilaritiesTest, FixedPicturesStayAndUndeterminedOnesFail) {
  std::vector<PointMatch> matches = MatchesOfTheGrid(0.0, 0.0);
  // Picture 4 fixed too: it keeps its map, the others still fit.
  const Solve two = SolveGrid(matches, 2, {true, false, false, false, true, false});
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.maps[4].c, TruthOf(4).c);
  EXPECT_LT(WorstCorner(two.maps.data()), 1e-6);
  // Without any point of picture 5 nothing determines it.
  std::vector<PointMatch> without;
  for (const PointMatch& m : matches)
    if (m.first != 5 && m.second != 5) without.push_back(m);
  EXPECT_FALSE(SolveGrid(without, 2, {true, false, false, false, false, false}).ok);
}

}  // namespace
