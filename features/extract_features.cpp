#include "features/extract_features.h"

#include "platform/checked_alloc.h"

// Placeholder until the scale-space extractor lands: no features.
int ExtractFeatures(const float*, int, int, Feature** features) {
  *features = NewArray<Feature>(0);
  return 0;
}
