// Exhausted heap inside extraction: every allocation from the n-th on fails,
// for each n until the extraction gets through. Each failing call must throw
// std::bad_alloc and leave no block behind.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "features/extract_features.h"
#include "tests/support/limited_heap.h"
#include "tests/support/test_images.h"

namespace {

TEST(ExtractFeatures, ExhaustedHeapThrowsAndReleasesEverything) {
  const RgbImage picture = TexturedImage(72, 56, 9);
  const std::vector<float> gray = GrayOf(picture);
  int failures = 0;
  bool succeeded = false;
  for (long allowed = 0; allowed < 200 && !succeeded; ++allowed) {
    const long liveBefore = LiveBlocks();
    bool threw = false;
    FeatureSet features;
    LimitAllocations(allowed);
    try {
      features = ExtractFeatures(gray.data(), 72, 56);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    LimitAllocations(-1);
    if (threw) {
      ++failures;
      EXPECT_EQ(LiveBlocks(), liveBefore) << "leak when allocation " << allowed << " fails";
    } else {
      succeeded = true;
      EXPECT_GT(features.count, 0);
      EXPECT_EQ(LiveBlocks(), liveBefore + 1);  // the feature array alone
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failures, 5);  // scratch, gradients, octaves, point list, output at least
}

}  // namespace
