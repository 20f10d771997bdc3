#include "geometry/match_features.h"

#include "platform/checked_alloc.h"

std::int32_t DescriptorDistance(const Feature& a, const Feature& b) {
  std::int32_t sum = 0;
  for (int k = 0; k < 128; ++k) {
    const std::int32_t d = a.descriptor[k] - b.descriptor[k];
    sum += d * d;
  }
  return sum;
}

// Placeholder until matching lands.
int MatchFeatures(const Feature*, const Feature*, int countA, int countB, MatchPair** pairs) {
  const int most = countA > countB ? countA : countB;
  *pairs = NewArray<MatchPair>(2ull * static_cast<unsigned>(most));
  return 0;
}
