// Mutual-nearest-neighbour matching of descriptors.
#pragma once

#include <cstdint>

#include "features/feature.h"

struct MatchPair {
  Feature first;       // copy of the first-list feature
  Feature second;      // copy of the second-list feature
  double reserved[3];  // 0; read by nobody
};

static_assert(sizeof(MatchPair) == 1080, "MatchPair is two features and three doubles");

// Sum over the 128 descriptor integers of the squared differences; exact.
std::int32_t DescriptorDistance(const Feature& a, const Feature& b);

// Pairs (A[i], B[j]) that are each other's nearest neighbour; the smallest
// index wins ties; pairs come in ascending j. *pairs receives a new array
// (room for 2 * max(countA, countB) records, freed with delete[]) also when
// the result is 0. Throws std::bad_alloc when memory runs out.
int MatchFeatures(const Feature* featuresA, const Feature* featuresB, int countA, int countB,
                  MatchPair** pairs);
