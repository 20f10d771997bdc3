// A heap for one test executable that counts its blocks and can be made to
// run dry, for tests of the out-of-memory paths: once the allowance set by
// LimitAllocations is used up, every further operator new throws
// std::bad_alloc (the nothrow forms return null), as an exhausted heap would.
//
// Include this header in exactly one source file of a test executable: it
// replaces the global operator new and delete of the whole executable.
// Without a limit the heap behaves like the ordinary one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace limited_heap {

// Atomic: the library's worker threads allocate too.
inline std::atomic<long> allocationsLeft{-1};  // -1: no limit
inline std::atomic<long> liveBlocks{0};
inline std::atomic<long> allocationsMade{0};

inline void* Allocate(std::size_t size) {
  for (long left = allocationsLeft.load(); left != -1;) {
    if (left == 0) throw std::bad_alloc();
    if (allocationsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  ++liveBlocks;
  ++allocationsMade;
  return block;
}

inline void Release(void* block) noexcept {
  if (block == nullptr) return;
  --liveBlocks;
  std::free(block);
}

}  // namespace limited_heap

// Lets `count` more allocations succeed and fails every one after them;
// -1 lifts the limit.
inline void LimitAllocations(long count) { limited_heap::allocationsLeft = count; }
// Blocks allocated and not yet released.
inline long LiveBlocks() { return limited_heap::liveBlocks; }
// Allocations that succeeded since the executable started.
inline long AllocationsMade() { return limited_heap::allocationsMade; }

void* operator new(std::size_t size) { return limited_heap::Allocate(size); }
void* operator new[](std::size_t size) { return limited_heap::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return limited_heap::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return limited_heap::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { limited_heap::Release(block); }
void operator delete[](void* block) noexcept { limited_heap::Release(block); }
void operator delete(void* block, std::size_t) noexcept { limited_heap::Release(block); }
void operator delete[](void* block, std::size_t) noexcept { limited_heap::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { limited_heap::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  limited_heap::Release(block);
}
