// Exhausted heap inside extraction: every allocation from the n-th on fails,
// for each n until the extraction gets through. Each failing call must throw
// std::bad_alloc and leave no block behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "features/extract_features.h"
#include "tests/support/test_images.h"

namespace {

long gAllocationsLeft = -1;  // -1: no limit
long gLiveBlocks = 0;

void* Allocate(std::size_t size) {
  if (gAllocationsLeft == 0) throw std::bad_alloc();
  if (gAllocationsLeft > 0) --gAllocationsLeft;
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  ++gLiveBlocks;
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  --gLiveBlocks;
  std::free(block);
}

}  // namespace

// The test binary's heap: counted, and able to run dry on request.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

TEST(ExtractFeatures, ExhaustedHeapThrowsAndReleasesEverything) {
  const RgbImage picture = TexturedImage(72, 56, 9);
  const std::vector<float> gray = GrayOf(picture);
  int failures = 0;
  bool succeeded = false;
  for (long allowed = 0; allowed < 200 && !succeeded; ++allowed) {
    Feature* features = nullptr;
    const long liveBefore = gLiveBlocks;
    gAllocationsLeft = allowed;
    bool threw = false;
    int count = 0;
    try {
      count = ExtractFeatures(gray.data(), 72, 56, &features);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    gAllocationsLeft = -1;
    if (threw) {
      ++failures;
      EXPECT_EQ(gLiveBlocks, liveBefore) << "leak when allocation " << allowed << " fails";
    } else {
      succeeded = true;
      EXPECT_GT(count, 0);
      EXPECT_EQ(gLiveBlocks, liveBefore + 1);  // the feature array alone
      delete[] features;
    }
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failures, 4);  // scratch, octaves, point list, output at least
}

}  // namespace
