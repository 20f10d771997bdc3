#include "geometry/estimate_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace {

MatchPair MakePair(float x1, float y1, float x2, float y2) {
  MatchPair p;
  std::memset(&p, 0, sizeof p);
  p.first.x = x1;
  p.first.y = y1;
  p.second.x = x2;
  p.second.y = y2;
  return p;
}

// A recognisable value that no estimate writes.
constexpr AffineTransform kUntouched{7, 7, 7, 7, 7, 7};

bool IsUntouched(const AffineTransform& t) {
  return std::memcmp(&t, &kUntouched, sizeof t) == 0;
}

void ExpectNear(const AffineTransform& t, const AffineTransform& expected, float tolerance) {
  const float got[6] = {t.a, t.b, t.c, t.d, t.e, t.f};
  const float want[6] = {expected.a, expected.b, expected.c, expected.d, expected.e, expected.f};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << "element " << k;
}

AffineTransform Similarity(double angle, double scale, double tx, double ty) {
  const float alpha = static_cast<float>(scale * std::cos(angle));
  const float beta = static_cast<float>(scale * std::sin(angle));
  return AffineTransform{alpha, beta, static_cast<float>(tx), -beta, alpha, static_cast<float>(ty)};
}

// The pairs trial t draws from a list of count pairs.
std::set<int> SampleOfTrial(unsigned t, int count) {
  RuntimeRandom random{t};
  std::set<int> sample;
  for (int draw = 0; draw < 1000 && sample.size() < 4; ++draw)
    sample.insert(NextRuntimeRandom(&random) % count);
  return sample;
}

TEST(IsInlierTest, FourteenColumnsAndFourRowsAreTheBounds) {
  struct Case {
    int dx, dy;
    bool inlier;
  };
  const Case cases[] = {{0, 0, true},    {14, 4, true},   {-14, -4, true}, {14, -4, true},
                        {15, 0, false},  {-15, 0, false}, {0, 5, false},   {0, -5, false},
                        {15, 5, false},  {3, 4, true}};
  for (const Case& c : cases)
    EXPECT_EQ(IsInlier(100 + c.dx, -50 + c.dy, 100, -50), c.inlier) << c.dx << ", " << c.dy;
  // The prediction of a broken model must not overflow the difference.
  EXPECT_FALSE(IsInlier(INT32_MIN, 0, 300, 0));
  EXPECT_FALSE(IsInlier(0, INT32_MIN, 0, 300));
  EXPECT_FALSE(IsInlier(INT32_MAX, 0, -300, 0));
}

TEST(IsPlausibleTransformTest, BoundsScaleAndElements) {
  struct Case {
    AffineTransform t;
    bool plausible;
    const char* what;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0}, true, "identity"},
      {{0, 1, 0, -1, 0, 0}, true, "quarter turn"},
      {{1.5f, 0, 0, 0, 1.5f, 0}, false, "scale 1.5 (area 2.25)"},
      {{1.06f, 1.06f, 0, -1.06f, 1.06f, 0}, false, "scale 1.5 turned by 45 degrees"},
      {{1.4f, 0, 5, 0, 1.4f, 5}, true, "scale 1.4"},
      {{0.71f, 0, 0, 0, 0.71f, 0}, true, "scale 0.71"},
      {{0.7f, 0, 0, 0, 0.7f, 0}, false, "scale 0.7 (area 0.49)"},
      {{1.7f, 0, 0, 0, 0.5f, 0}, false, "a beyond 1.6 with a good area"},
      {{0.5f, 1.7f, 0, 0, 1, 0}, false, "b beyond 1.6"},
      {{0.5f, 0, 0, -1.7f, 1, 0}, false, "d beyond 1.6"},
      {{0.5f, 0, 0, 0, -1.7f, 0}, false, "e beyond 1.6"},
      // The single-precision 1.6 lies just above the double 1.6.
      {{1.6f, 0, 0, 0, 0.5f, 0}, false, "a = 1.6f"},
      {{1.59f, 0, 0, 0, 0.5f, 0}, true, "a = 1.59"},
      {{1, 0, 0, 0, 0.5f, 0}, true, "area exactly 0.5"},
      {{1, 1, 0, -1, 1, 0}, true, "area exactly 2"},
      {{-1, 0, 0, 0, -1, 0}, true, "half turn"},
      {{nan, 0, 0, 0, 1, 0}, false, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlausibleTransform(c.t), c.plausible) << c.what;
}

TEST(SolveLinearSystemTest, SolvesWithRowExchangeOnAZeroPivot) {
  float m[9] = {0, 1, 1, 2, 1, 0, 1, 0, 3};
  float r[3] = {5, 4, 10};  // solution (1, 2, 3)
  float s[3];
  ASSERT_EQ(SolveLinearSystem(m, 3, r, s), 0);
  EXPECT_NEAR(s[0], 1.0f, 1e-5f);
  EXPECT_NEAR(s[1], 2.0f, 1e-5f);
  EXPECT_NEAR(s[2], 3.0f, 1e-5f);

  float one[1] = {4};
  float r1[1] = {2};
  ASSERT_EQ(SolveLinearSystem(one, 1, r1, s), 0);
  EXPECT_EQ(s[0], 0.5f);
}

TEST(SolveLinearSystemTest, FailsOnAZeroLastPivot) {
  float m[4] = {1, 2, 2, 4};
  float r[2] = {1, 2};
  float s[2] = {9, 9};
  EXPECT_LT(SolveLinearSystem(m, 2, r, s), 0);
  float none[1] = {0};
  EXPECT_LT(SolveLinearSystem(none, 0, r, s), 0);
}

TEST(SolveLinearSystemTest, ColumnWithoutPivotGivesANonFiniteSolution) {
  // Column 0 is zero throughout, but the last pivot is not.
  float m[4] = {0, 1, 0, 2};
  float r[2] = {1, 2};
  float s[2];
  EXPECT_EQ(SolveLinearSystem(m, 2, r, s), 0);
  EXPECT_FALSE(std::isfinite(s[0]));
}

TEST(FitSimilarityTest, TranslationAndQuarterTurn) {
  const std::int32_t u[4] = {0, 1, 0, 1}, v[4] = {0, 0, 1, 1};
  const std::int32_t p[4] = {10, 11, 10, 11}, q[4] = {20, 20, 21, 21};
  AffineTransform t;
  ASSERT_EQ(FitSimilarity(u, v, p, q, 4, &t), 0);
  ExpectNear(t, AffineTransform{1, 0, 10, 0, 1, 20}, 1e-5f);

  const std::int32_t p2[4] = {0, 0, 1, 1}, q2[4] = {0, -1, 0, -1};
  ASSERT_EQ(FitSimilarity(u, v, p2, q2, 4, &t), 0);
  ExpectNear(t, AffineTransform{0, 1, 0, -1, 0, 0}, 1e-5f);
  EXPECT_TRUE(IsPlausibleTransform(t));
}

TEST(FitSimilarityTest, RecoversASimilarityFromManyPoints) {
  const AffineTransform truth = Similarity(0.2, 0.9, 35.0, -12.0);
  std::vector<std::int32_t> u, v, p, q;
  for (int y = 0; y < 200; y += 40)
    for (int x = 0; x < 300; x += 50) {
      const FloatPoint m = TransformPoint(truth, float(x), float(y));
      u.push_back(x);
      v.push_back(y);
      p.push_back(static_cast<std::int32_t>(std::lround(m.x)));
      q.push_back(static_cast<std::int32_t>(std::lround(m.y)));
    }
  AffineTransform t;
  ASSERT_EQ(FitSimilarity(u.data(), v.data(), p.data(), q.data(), int(u.size()), &t), 0);
  EXPECT_NEAR(t.a, truth.a, 2e-3f);
  EXPECT_NEAR(t.b, truth.b, 2e-3f);
  EXPECT_NEAR(t.c, truth.c, 0.3f);
  EXPECT_NEAR(t.f, truth.f, 0.3f);
  EXPECT_EQ(t.d, -t.b);
  EXPECT_EQ(t.e, t.a);
}

TEST(FitSimilarityTest, DegeneratePointsFailWithTheIdentity) {
  const std::int32_t same[4] = {5, 5, 5, 5}, other[4] = {9, 9, 9, 9};
  AffineTransform t = kUntouched;
  EXPECT_LT(FitSimilarity(same, same, other, other, 4, &t), 0);
  ExpectNear(t, AffineTransform{1, 0, 0, 0, 1, 0}, 0.0f);

  t = kUntouched;
  EXPECT_LT(FitSimilarity(same, same, other, other, 0, &t), 0);
  ExpectNear(t, AffineTransform{1, 0, 0, 0, 1, 0}, 0.0f);
}

TEST(DrawSampleTest, ChoosesFourDistinctPairsInAscendingOrder) {
  std::vector<MatchPair> pairs;
  for (int i = 0; i < 11; ++i)
    pairs.push_back(MakePair(-2.0f * i + 0.5f, 3.0f * i, 1.5f * i, -1.0f - i));
  const int count = static_cast<int>(pairs.size());

  // The chosen set follows from the generator: draws r mod count.
  RuntimeRandom sequence{17};
  std::set<int> expected;
  for (int draw = 0; draw < 1000 && expected.size() < 4; ++draw)
    expected.insert(NextRuntimeRandom(&sequence) % count);

  std::vector<std::uint8_t> flags(count, 1);
  TrialSample sample;
  RuntimeRandom random{17};
  // The positions lie on a line, so the sample's similarity explains all.
  EXPECT_EQ(DrawSample(pairs.data(), count, flags.data(), &random, &sample), count);
  ASSERT_EQ(sample.size, 4);
  int k = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(flags[i] != 0, expected.count(i) == 1) << i;
    if (!expected.count(i)) continue;
    EXPECT_EQ(sample.x1[k], FastFloor(pairs[i].first.x));
    EXPECT_EQ(sample.y1[k], FastFloor(pairs[i].first.y));
    EXPECT_EQ(sample.x2[k], FastFloor(pairs[i].second.x));
    EXPECT_EQ(sample.y2[k], FastFloor(pairs[i].second.y));
    ++k;
  }
}

TEST(DrawSampleTest, FailedFitCountsNothing) {
  std::vector<MatchPair> pairs(9, MakePair(4, 4, 8, 8));
  std::vector<std::uint8_t> flags(9);
  TrialSample sample;
  RuntimeRandom random{0};
  EXPECT_EQ(DrawSample(pairs.data(), 9, flags.data(), &random, &sample), 0);
}

// Pairs that roughly follow one similarity: the second side is off by up to
// 20 columns and 7 rows, so that the inlier bounds (14 and 4) cut through
// them. Positions are fractional and lie on both sides of zero, where
// truncation and the floor give different integers.
std::vector<MatchPair> NoisyPairs(int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> position(-300.0f, 300.0f);
  std::uniform_real_distribution<float> columnNoise(-20.0f, 20.0f), rowNoise(-7.0f, 7.0f);
  const AffineTransform truth = Similarity(0.3, 0.95, 15.0, -20.0);
  std::vector<MatchPair> pairs;
  for (int i = 0; i < count; ++i) {
    const float x = position(random), y = position(random);
    const FloatPoint m = TransformPoint(truth, x, y);
    pairs.push_back(MakePair(x, y, m.x + columnNoise(random), m.y + rowNoise(random)));
  }
  return pairs;
}

std::int32_t TowardZero(float v) { return static_cast<std::int32_t>(std::trunc(v)); }

// The pairs a model explains, counted from scratch: positions truncated
// toward zero (or, for comparison, floored), 14 columns and 4 rows.
int Explained(const AffineTransform& model, const std::vector<MatchPair>& pairs,
              std::int32_t (*toInt)(float)) {
  int count = 0;
  for (const MatchPair& p : pairs) {
    const IntPoint predicted = TransformPointInt(model, toInt(p.first.x), toInt(p.first.y));
    count += std::abs(predicted.x - toInt(p.second.x)) <= 14 &&
             std::abs(predicted.y - toInt(p.second.y)) <= 4;
  }
  return count;
}

std::int32_t Floor(float v) { return static_cast<std::int32_t>(std::floor(v)); }

TEST(DrawSampleTest, PrecomputedAndOnTheFlyPositionsCountTheSameInliers) {
  // The estimation counts from positions truncated once (TruncatePositions);
  // DrawSample alone truncates them as it counts. Both must follow the rule.
  int trials = 0, partial = 0, floorDiffers = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::vector<MatchPair> pairs = NoisyPairs(80, seed);
    const int count = static_cast<int>(pairs.size());
    const TruncatedPositions truncated = TruncatePositions(pairs.data(), count);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(truncated.x1[i], TowardZero(pairs[i].first.x)) << i;
      ASSERT_EQ(truncated.y1[i], TowardZero(pairs[i].first.y)) << i;
      ASSERT_EQ(truncated.x2[i], TowardZero(pairs[i].second.x)) << i;
      ASSERT_EQ(truncated.y2[i], TowardZero(pairs[i].second.y)) << i;
    }
    std::vector<std::uint8_t> flags(count);
    for (unsigned trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
      TrialSample plainSample, fastSample;
      RuntimeRandom plainRandom{trial}, fastRandom{trial};
      const int plain = DrawSample(pairs.data(), count, flags.data(), &plainRandom, &plainSample);
      const int fast =
          DrawSample(pairs.data(), count, flags.data(), &fastRandom, &fastSample, &truncated);
      const AffineTransform& plainModel = plainSample.model;
      const AffineTransform& fastModel = fastSample.model;
      ASSERT_EQ(plainSample.size, fastSample.size);
      ASSERT_EQ(std::memcmp(&plainModel, &fastModel, sizeof plainModel), 0);
      EXPECT_EQ(plain, fast);
      EXPECT_EQ(plain, Explained(plainModel, pairs, &TowardZero));
      ++trials;
      partial += plain > 0 && plain < count;
      floorDiffers += Explained(plainModel, pairs, &Floor) != plain;
    }
  }
  // The premise: most models explain some pairs but not all, and for many
  // the floor would give another count.
  EXPECT_GT(partial, trials / 2);
  EXPECT_GT(floorDiffers, trials / 10);
}

TEST(EstimateTransformTest, SevenPairsGiveNoEstimateAndWriteNothing) {
  std::vector<MatchPair> pairs;
  for (int i = 0; i < 7; ++i) pairs.push_back(MakePair(10.0f * i, 5.0f * i, 10.0f * i + 3, 5.0f * i));
  AffineTransform backward = kUntouched, forward = kUntouched;
  EXPECT_EQ(EstimateTransform(pairs.data(), 7, &backward, &forward), -1);
  EXPECT_TRUE(IsUntouched(backward));
  EXPECT_TRUE(IsUntouched(forward));
}

TEST(EstimateTransformTest, EightAgreeingPairsGiveEight) {
  // A quarter turn and a shift: second = (y + 40, -x + 300), exact integers.
  const float points[8][2] = {{10, 20}, {50, 25}, {90, 80},  {15, 140},
                              {120, 30}, {70, 160}, {30, 60}, {140, 120}};
  std::vector<MatchPair> pairs;
  for (const auto& pt : points)
    pairs.push_back(MakePair(pt[0], pt[1], pt[1] + 40, -pt[0] + 300));
  AffineTransform backward = kUntouched, forward = kUntouched;
  EXPECT_EQ(EstimateTransform(pairs.data(), 8, &backward, &forward), 8);
  ExpectNear(forward, AffineTransform{0, 1, 40, -1, 0, 300}, 1e-3f);
  ExpectNear(backward, AffineTransform{0, -1, 300, 1, 0, -40}, 1e-3f);
}

TEST(EstimateTransformTest, FindsTheModelAmongOutliers) {
  // 300 pairs, 30 % of them from a similarity, the rest random.
  const AffineTransform truth = Similarity(0.07, 0.92, 140.0, -35.0);
  std::mt19937 random(99);
  std::uniform_real_distribution<float> coordinate(0.0f, 500.0f);
  std::vector<MatchPair> pairs;
  std::vector<bool> genuine;
  for (int i = 0; i < 300; ++i) {
    const float x = coordinate(random), y = coordinate(random);
    if (i % 10 < 3) {
      const FloatPoint m = TransformPoint(truth, x, y);
      pairs.push_back(MakePair(x, y, m.x, m.y));
      genuine.push_back(true);
    } else {
      pairs.push_back(MakePair(x, y, coordinate(random), coordinate(random)));
      genuine.push_back(false);
    }
  }
  AffineTransform backward, forward;
  const int found = EstimateTransform(pairs.data(), 300, &backward, &forward);
  EXPECT_GE(found, 90);
  EXPECT_LE(found, 110);
  for (float x : {0.0f, 500.0f})
    for (float y : {0.0f, 500.0f}) {
      const FloatPoint want = TransformPoint(truth, x, y);
      const FloatPoint got = TransformPoint(forward, x, y);
      EXPECT_NEAR(got.x, want.x, 1.5f);
      EXPECT_NEAR(got.y, want.y, 1.5f);
      const FloatPoint back = TransformPoint(backward, want.x, want.y);
      EXPECT_NEAR(back.x, x, 1.5f);
      EXPECT_NEAR(back.y, y, 1.5f);
    }
}

TEST(EstimateTransformTest, ImplausibleScaleIsNeverAccepted) {
  // Every pair agrees exactly with a scale of 1.5.
  std::vector<MatchPair> pairs;
  for (int i = 0; i < 40; ++i) {
    const float x = float((i * 37) % 200), y = float((i * 53) % 150);
    pairs.push_back(MakePair(x, y, 1.5f * x + 10, 1.5f * y + 20));
  }
  AffineTransform backward = kUntouched, forward = kUntouched;
  EXPECT_EQ(EstimateTransform(pairs.data(), 40, &backward, &forward), -1);
  EXPECT_TRUE(IsUntouched(backward));
  EXPECT_TRUE(IsUntouched(forward));
}

TEST(EstimateTransformTest, DegeneratePairsGiveNoEstimate) {
  std::vector<MatchPair> pairs(20, MakePair(30, 40, 50, 60));
  AffineTransform backward = kUntouched, forward = kUntouched;
  EXPECT_EQ(EstimateTransform(pairs.data(), 20, &backward, &forward), -1);
  EXPECT_TRUE(IsUntouched(backward));
  EXPECT_TRUE(IsUntouched(forward));
}

TEST(EstimateTransformTest, FewInliersGiveNoEstimateButWriteTheTransforms) {
  // Four pairs share a translation; the others are scattered far apart.
  std::vector<MatchPair> pairs = {
      MakePair(10, 10, 60, 30),     MakePair(200, 30, 250, 50),   MakePair(40, 190, 90, 210),
      MakePair(170, 160, 220, 180), MakePair(5, 300, 900, 20),    MakePair(300, 5, 20, 800),
      MakePair(123, 77, 611, 402),  MakePair(250, 250, 700, 700), MakePair(77, 123, 402, 611),
  };
  AffineTransform backward = kUntouched, forward = kUntouched;
  EXPECT_EQ(EstimateTransform(pairs.data(), int(pairs.size()), &backward, &forward), -1);
  EXPECT_FALSE(IsUntouched(forward));
  EXPECT_FALSE(IsUntouched(backward));
  ExpectNear(forward, AffineTransform{1, 0, 50, 0, 1, 20}, 1e-3f);
}

TEST(EstimateTransformTest, NegativeWholeCoordinatesFitReducedButCountTruncated) {
  // Twelve pairs at negative whole first-side positions moved by (20, 30):
  // FastFloor takes one off the first side only, so every fit is the
  // translation (21, 31). Two probes at x = -2.7 sit 14 columns from that
  // model's prediction when truncated (-2 + 21 = 19 against 33) but 15 with
  // FastFloor (-3 + 21 = 18): they count in the trials but are not refitted.
  std::vector<MatchPair> regular, probes;
  for (int i = 0; i < 12; ++i) {
    const float x = -2.0f - float(i % 4) * 5.0f, y = -3.0f - float(i / 4) * 9.0f;
    regular.push_back(MakePair(x, y, x + 20, y + 30));
  }
  probes.push_back(MakePair(-2.7f, -4.0f, 33.0f, 27.0f));
  probes.push_back(MakePair(-2.7f, -22.0f, 33.0f, 9.0f));

  // Keep the probes out of trial 0's sample, so that the first model is the
  // regular pairs' translation.
  const int count = 14;
  const std::set<int> sample = SampleOfTrial(0, count);
  std::vector<MatchPair> pairs(count);
  size_t nextRegular = 0, nextProbe = 0;
  for (int i = 0; i < count; ++i) {
    const bool probeSlot = !sample.count(i) && nextProbe < probes.size();
    pairs[i] = probeSlot ? probes[nextProbe++] : regular[nextRegular++];
  }
  ASSERT_EQ(nextRegular, regular.size());

  AffineTransform backward, forward;
  EXPECT_EQ(EstimateTransform(pairs.data(), count, &backward, &forward), 14);
  ExpectNear(forward, AffineTransform{1, 0, 21, 0, 1, 31}, 1e-4f);
  ExpectNear(backward, AffineTransform{1, 0, -21, 0, 1, -31}, 1e-4f);
}

// Group A (moved by (50, 20)) fills trial 0's sample and the first slots
// after it; group B (moved by (-40, 100)) and scattered outliers follow.
std::vector<MatchPair> TwoGroups(int sizeA, int sizeB, int outliers) {
  const int count = sizeA + sizeB + outliers;
  const std::set<int> sample = SampleOfTrial(0, count);
  std::vector<MatchPair> rest;
  for (int i = 0; i < sizeA; ++i) {
    const float x = float(20 + 37 * i), y = float(15 + 23 * (i % 5));
    rest.push_back(MakePair(x, y, x + 50, y + 20));
  }
  for (int i = 0; i < sizeB; ++i) {
    const float x = float(60 + 29 * i), y = float(200 + 31 * (i % 4));
    rest.push_back(MakePair(x, y, x - 40, y + 100));
  }
  for (int i = 0; i < outliers; ++i)
    rest.push_back(MakePair(float(17 * i), float(400 - 13 * i), float(300 + 41 * i), float(7 * i)));
  std::vector<MatchPair> pairs(count);
  size_t next = 0;
  for (int slot : sample) pairs[slot] = rest[next++];
  for (int slot = 0; slot < count; ++slot)
    if (!sample.count(slot)) pairs[slot] = rest[next++];
  return pairs;
}

TEST(EstimateTransformTest, EarlierTrialWinsTies) {
  // Eight pairs in each group, 25 pairs in all: no early stop, and no later
  // trial beats trial 0's eight.
  const std::vector<MatchPair> pairs = TwoGroups(8, 8, 9);
  AffineTransform backward, forward;
  EXPECT_EQ(EstimateTransform(pairs.data(), int(pairs.size()), &backward, &forward), 8);
  ExpectNear(forward, AffineTransform{1, 0, 50, 0, 1, 20}, 1e-3f);
}

TEST(EstimateTransformTest, TrialsStopWhenCountIsTwoAndAHalfTimesBest) {
  // 20 pairs, trial 0 explains 8: 20 <= 2.5 * 8 stops the trials before the
  // nine pairs of group B are found.
  const std::vector<MatchPair> pairs = TwoGroups(8, 9, 3);
  AffineTransform backward, forward;
  EXPECT_EQ(EstimateTransform(pairs.data(), int(pairs.size()), &backward, &forward), 8);
  ExpectNear(forward, AffineTransform{1, 0, 50, 0, 1, 20}, 1e-3f);

  // One more outlier and the trials go on to group B.
  const std::vector<MatchPair> more = TwoGroups(8, 9, 4);
  EXPECT_EQ(EstimateTransform(more.data(), int(more.size()), &backward, &forward), 9);
  ExpectNear(forward, AffineTransform{1, 0, -40, 0, 1, 100}, 1e-3f);
}

// A 9 x 9 grid of positions, every one twice with its column moved by +1
// and by -1 on one side, and a scale near the bound: the fit that maps from
// the exact side keeps the scale, the fit from the noisy side shrinks it
// (regression towards the mean), so only one direction passes. The grid is
// small, so every trial model explains every pair; all positions are
// positive, so FastFloor and truncation agree.
std::vector<MatchPair> NoisyScaledPairs(double scaleSquared, bool noiseOnSecondSide) {
  const float scale = static_cast<float>(noiseOnSecondSide ? std::sqrt(scaleSquared)
                                                           : 1.0 / std::sqrt(scaleSquared));
  std::vector<MatchPair> pairs;
  for (int y = 10; y < 19; ++y)
    for (int x = 10; x < 19; ++x)
      for (float noise : {1.0f, -1.0f}) {
        const float sx = scale * x + 20, sy = scale * y + 30;
        if (noiseOnSecondSide)
          pairs.push_back(MakePair(float(x), float(y), sx + noise, sy));
        else
          pairs.push_back(MakePair(float(x) + noise, float(y), sx, sy));
      }
  return pairs;
}

// What the final refit computes when every pair is selected.
void FitBothWays(const std::vector<MatchPair>& pairs, AffineTransform* forward,
                 AffineTransform* backward) {
  std::vector<std::int32_t> x1, y1, x2, y2;
  for (const MatchPair& p : pairs) {
    x1.push_back(FastFloor(p.first.x));
    y1.push_back(FastFloor(p.first.y));
    x2.push_back(FastFloor(p.second.x));
    y2.push_back(FastFloor(p.second.y));
  }
  const int n = static_cast<int>(pairs.size());
  ASSERT_EQ(FitSimilarity(x1.data(), y1.data(), x2.data(), y2.data(), n, forward), 0);
  ASSERT_EQ(FitSimilarity(x2.data(), y2.data(), x1.data(), y1.data(), n, backward), 0);
}

TEST(EstimateTransformTest, FailedDirectionIsTheInverseOfTheOther) {
  struct Case {
    bool noiseOnSecondSide;
    double scaleSquared;
  };
  for (const Case c : {Case{true, 1.9}, Case{false, 1.95}}) {
    SCOPED_TRACE(c.noiseOnSecondSide ? "noise on the second side" : "noise on the first side");
    const std::vector<MatchPair> pairs = NoisyScaledPairs(c.scaleSquared, c.noiseOnSecondSide);
    AffineTransform fitForward, fitBackward;
    FitBothWays(pairs, &fitForward, &fitBackward);
    // The premise: the direction from the exact side passes, the other not.
    ASSERT_EQ(IsPlausibleTransform(fitForward), c.noiseOnSecondSide);
    ASSERT_EQ(IsPlausibleTransform(fitBackward), !c.noiseOnSecondSide);

    AffineTransform backward, forward;
    const int found = EstimateTransform(pairs.data(), int(pairs.size()), &backward, &forward);
    ASSERT_EQ(found, int(pairs.size())) << "every pair is selected for the refit";
    AffineTransform inverse;
    if (c.noiseOnSecondSide) {
      EXPECT_EQ(std::memcmp(&forward, &fitForward, sizeof forward), 0);
      InvertTransform(forward, &inverse);
      EXPECT_EQ(std::memcmp(&backward, &inverse, sizeof backward), 0);
    } else {
      EXPECT_EQ(std::memcmp(&backward, &fitBackward, sizeof backward), 0);
      InvertTransform(backward, &inverse);
      EXPECT_EQ(std::memcmp(&forward, &inverse, sizeof forward), 0);
    }
  }
}

}  // namespace
