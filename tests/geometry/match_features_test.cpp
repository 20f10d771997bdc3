#include "geometry/match_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/baseline_lanes.h"

namespace {

Feature MakeFeature(float x, float y, std::int32_t fill) {
  Feature f;
  f.x = x;
  f.y = y;
  f.scale = 1.5f;
  f.orientation = 0.25f;
  for (std::int32_t& v : f.descriptor) v = fill;
  return f;
}

struct Matches {
  int count = 0;
  std::unique_ptr<MatchPair[]> pairs;
};

Matches Match(const std::vector<Feature>& a, const std::vector<Feature>& b) {
  MatchPair* raw = nullptr;
  Matches m;
  m.count = MatchFeatures(a.data(), b.data(), static_cast<int>(a.size()),
                          static_cast<int>(b.size()), &raw);
  m.pairs.reset(raw);
  return m;
}

// Index of a feature (by position) in a list, -1 when absent.
int IndexOf(const std::vector<Feature>& list, const Feature& f) {
  for (size_t i = 0; i < list.size(); ++i)
    if (std::memcmp(&list[i], &f, sizeof(Feature)) == 0) return static_cast<int>(i);
  return -1;
}

std::vector<std::pair<int, int>> Indices(const Matches& m, const std::vector<Feature>& a,
                                         const std::vector<Feature>& b) {
  std::vector<std::pair<int, int>> out;
  for (int k = 0; k < m.count; ++k)
    out.emplace_back(IndexOf(a, m.pairs[k].first), IndexOf(b, m.pairs[k].second));
  return out;
}

// The matcher as a full table of doubles with marks: row minima (smallest j
// wins), then column minima (smallest i wins) whose cell is marked.
std::vector<std::pair<int, int>> FullTableMatches(const std::vector<Feature>& a,
                                                  const std::vector<Feature>& b) {
  const size_t na = a.size(), nb = b.size();
  std::vector<double> table(na * nb);
  std::vector<unsigned char> marks(na * nb, 0);
  for (size_t i = 0; i < na; ++i)
    for (size_t j = 0; j < nb; ++j) {
      long long sum = 0;
      for (int k = 0; k < kDescriptorLength; ++k) {
        const long long d = static_cast<long long>(a[i].descriptor[k]) - b[j].descriptor[k];
        sum += d * d;
      }
      table[i * nb + j] = static_cast<double>(sum);
    }
  // Index of the smallest of cell(0) .. cell(count - 1); the first one wins ties.
  auto smallest = [](size_t count, auto cell) {
    double best = 1e30;
    size_t at = 0;
    for (size_t k = 0; k < count; ++k)
      if (cell(k) < best) {
        best = cell(k);
        at = k;
      }
    return at;
  };
  for (size_t i = 0; i < na; ++i)
    marks[i * nb + smallest(nb, [&](size_t j) { return table[i * nb + j]; })] = 1;
  std::vector<std::pair<int, int>> out;
  for (size_t j = 0; j < nb; ++j) {
    const size_t bestI = smallest(na, [&](size_t i) { return table[i * nb + j]; });
    if (na > 0 && marks[bestI * nb + j]) out.emplace_back(static_cast<int>(bestI), static_cast<int>(j));
  }
  return out;
}

TEST(DescriptorDistanceTest, ExactSquaredSum) {
  const Feature zero = MakeFeature(0, 0, 0);
  const Feature top = MakeFeature(0, 0, 511);
  EXPECT_EQ(DescriptorDistance(top, top), 0);
  EXPECT_EQ(DescriptorDistance(zero, top), 33423488);
  EXPECT_EQ(DescriptorDistance(top, zero), 33423488);
  Feature some = zero;
  some.descriptor[0] = 3;
  some.descriptor[127] = 500;
  some.descriptor[64] = 12;
  EXPECT_EQ(DescriptorDistance(zero, some), 9 + 250000 + 144);
}

TEST(MatchFeaturesTest, EmptyListsGiveNoPairsButAnArray) {
  const std::vector<Feature> none;
  const std::vector<Feature> three = {MakeFeature(1, 1, 1), MakeFeature(2, 2, 2),
                                      MakeFeature(3, 3, 3)};
  for (const auto& lists : {std::make_pair(none, three), std::make_pair(three, none),
                            std::make_pair(none, none)}) {
    Matches m = Match(lists.first, lists.second);
    EXPECT_EQ(m.count, 0);
    ASSERT_NE(m.pairs, nullptr);
    // Room for 2 * max(countA, countB) records; writing all of them is
    // checked by the address sanitizer.
    const size_t room = 2 * std::max(lists.first.size(), lists.second.size());
    if (room > 0) std::memset(m.pairs.get(), 0, room * sizeof(MatchPair));
  }
}

TEST(MatchFeaturesTest, CopiesBothFeaturesWholeAndClearsTheReservedValues) {
  Feature a = MakeFeature(12.25f, -3.5f, 40);
  a.descriptor[5] = 511;
  a.scale = 2.75f;
  a.orientation = 6.1f;
  Feature b = MakeFeature(100.125f, 7.0f, 41);
  b.orientation = 0.001f;
  Matches m = Match({a}, {b});
  ASSERT_EQ(m.count, 1);
  EXPECT_EQ(std::memcmp(&m.pairs[0].first, &a, sizeof(Feature)), 0);
  EXPECT_EQ(std::memcmp(&m.pairs[0].second, &b, sizeof(Feature)), 0);
  for (double r : m.pairs[0].reserved) EXPECT_EQ(r, 0.0);
  // Room for 2 * max(1, 1) records.
  std::memset(m.pairs.get(), 0, 2 * sizeof(MatchPair));
}

TEST(MatchFeaturesTest, SmallestIndexWinsTies) {
  // b0 and b1 are equally far from a0: only b0 can be its partner.
  const Feature a0 = MakeFeature(0, 0, 100);
  Feature b0 = MakeFeature(10, 0, 100), b1 = MakeFeature(11, 0, 100);
  b0.descriptor[0] = 101;
  b1.descriptor[1] = 101;
  EXPECT_EQ(Indices(Match({a0}, {b0, b1}), {a0}, {b0, b1}),
            (std::vector<std::pair<int, int>>{{0, 0}}));
  // The reverse order of the second list picks the other one.
  EXPECT_EQ(Indices(Match({a0}, {b1, b0}), {a0}, {b1, b0}),
            (std::vector<std::pair<int, int>>{{0, 0}}));

  // a0 and a1 are equally far from b: only a0 pairs with it.
  Feature a1 = MakeFeature(1, 0, 100);
  a1.descriptor[2] = 99;
  const Feature b = MakeFeature(20, 0, 100);
  Feature a0b = MakeFeature(2, 0, 100);
  a0b.descriptor[3] = 101;
  EXPECT_EQ(Indices(Match({a0b, a1}, {b}), {a0b, a1}, {b}),
            (std::vector<std::pair<int, int>>{{0, 0}}));

  // Lists long enough for the blocks of rows and columns: every first-list
  // descriptor twice in a row (rows 2k and 2k + 1 tie for column k), and
  // every second-list one twice as well (columns k and k + 20 tie for each
  // of those rows). Only the smallest of the tied indices pairs.
  std::vector<Feature> rows, columns(40);
  for (int k = 0; k < 20; ++k) {
    Feature f = MakeFeature(float(rows.size()), 0, 40 + 5 * k);
    f.descriptor[k % kDescriptorLength] += 1;
    rows.push_back(f);
    f.x = float(rows.size());
    rows.push_back(f);
    columns[k] = f;
    columns[k + 20] = f;
  }
  std::vector<std::pair<int, int>> expected;
  for (int k = 0; k < 20; ++k) expected.emplace_back(2 * k, k);
  EXPECT_EQ(Indices(Match(rows, columns), rows, columns), expected);
  EXPECT_EQ(FullTableMatches(rows, columns), expected);
}

TEST(MatchFeaturesTest, OnlyMutualNearestNeighboursPair) {
  // a0's nearest is b0, but b0 is nearer to a1, so a0 stays unpaired.
  const Feature a0 = MakeFeature(0, 0, 10), a1 = MakeFeature(1, 0, 18);
  const Feature b0 = MakeFeature(0, 1, 20), b1 = MakeFeature(1, 1, 200);
  EXPECT_EQ(Indices(Match({a0, a1}, {b0, b1}), {a0, a1}, {b0, b1}),
            (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST(MatchFeaturesTest, IdenticalListsPairEveryFeatureWithItselfInOrder) {
  std::vector<Feature> list;
  for (int i = 0; i < 6; ++i) list.push_back(MakeFeature(float(i), 0, 30 * i));
  EXPECT_EQ(Indices(Match(list, list), list, list),
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}));

  // Feature 3 has feature 1's descriptor: only the smaller index is paired.
  std::vector<Feature> twin = list;
  std::memcpy(twin[3].descriptor, twin[1].descriptor, sizeof twin[1].descriptor);
  Matches m = Match(twin, twin);
  ASSERT_EQ(m.count, 5);
  const float expectedX[5] = {0, 1, 2, 4, 5};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(m.pairs[k].first.x, expectedX[k]);
    EXPECT_EQ(m.pairs[k].second.x, expectedX[k]);
  }
}

TEST(MatchFeaturesTest, PairsComeInSecondListOrder) {
  std::vector<Feature> a, b;
  for (int i = 0; i < 5; ++i) a.push_back(MakeFeature(float(i), 0, 50 * i));
  for (int j = 0; j < 5; ++j) b.push_back(a[4 - j]);
  EXPECT_EQ(Indices(Match(a, b), a, b),
            (std::vector<std::pair<int, int>>{{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}));
}

// Random lists against the full-table reference, with a tiny value range so
// that ties are everywhere, and sizes on both sides of the loop tiles and
// large enough to be split into bands of rows on worker threads; range 0
// is 512 with one value beyond the 16-bit lanes (the exact 32-bit path).
// Random lists of several sizes and value ranges (few values: many ties;
// one value beyond the 16-bit lanes: the exact path) against the full
// table, on the lanes SetWideLanesForTests leaves.
void ExpectFullTableMatchesOnRandomLists() {
  std::mt19937 random(20240611u);
  const int sizes[][2] = {{1, 1},    {1, 7},     {7, 1},     {31, 33},
                          {64, 64},  {65, 129},  {150, 97},  {700, 600}, {257, 2100}};
  for (const auto& size : sizes) {
    for (int range : {2, 4, 512, 0}) {
      std::uniform_int_distribution<int> value(0, (range == 0 ? 512 : range) - 1);
      std::vector<Feature> a(size[0]), b(size[1]);
      for (int i = 0; i < size[0]; ++i) {
        a[i] = MakeFeature(float(i), 0, 0);
        for (std::int32_t& v : a[i].descriptor) v = value(random);
      }
      for (int j = 0; j < size[1]; ++j) {
        b[j] = MakeFeature(float(j), 1, 0);
        for (std::int32_t& v : b[j].descriptor) v = value(random);
      }
      // A few exact duplicates across and within the lists.
      if (size[0] > 3 && size[1] > 3) {
        std::memcpy(b[2].descriptor, a[1].descriptor, sizeof a[1].descriptor);
        std::memcpy(a[3].descriptor, a[1].descriptor, sizeof a[1].descriptor);
      }
      if (range == 0) a[0].descriptor[5] = 5000;
      const Matches m = Match(a, b);
      std::vector<std::pair<int, int>> got;
      for (int k = 0; k < m.count; ++k)
        got.emplace_back(static_cast<int>(m.pairs[k].first.x),
                         static_cast<int>(m.pairs[k].second.x));
      EXPECT_EQ(got, FullTableMatches(a, b))
          << size[0] << " x " << size[1] << ", values below " << range;
    }
  }
}

TEST(MatchFeaturesTest, AgreesWithFullTableOnRandomLists) { ExpectFullTableMatchesOnRandomLists(); }

TEST(MatchFeaturesTest, BaselineLanesAgreeWithFullTableOnRandomLists) {
  if (!Avx2Lanes()) GTEST_SKIP() << "no AVX2 on this processor or build: the test above covers the lanes";
  const BaselineLanes baseline;
  ExpectFullTableMatchesOnRandomLists();
}

TEST(MatchFeaturesTest, DescriptorValuesBeyondTheLaneRangeStayExact) {
  // Values no extraction produces, but the distances still fit in 32 bits.
  std::vector<Feature> a(3), b(3);
  for (int i = 0; i < 3; ++i) {
    a[i] = MakeFeature(float(i), 0, 7 * i);
    b[i] = MakeFeature(float(i), 1, 7 * (2 - i));
  }
  a[0].descriptor[9] = 40000;
  b[2].descriptor[9] = 39990;
  const Matches m = Match(a, b);
  std::vector<std::pair<int, int>> got;
  for (int k = 0; k < m.count; ++k)
    got.emplace_back(static_cast<int>(m.pairs[k].first.x), static_cast<int>(m.pairs[k].second.x));
  EXPECT_EQ(got, FullTableMatches(a, b));
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{2, 0}, {1, 1}, {0, 2}}));
}

}  // namespace
