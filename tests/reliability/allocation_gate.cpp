#include "tests/reliability/allocation_gate.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// The allocator underneath: the sanitizers' when they are linked in,
// glibc's otherwise.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __interceptor_malloc(std::size_t) __attribute__((weak));
void* __interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_realloc(void*, std::size_t) __attribute__((weak));
void __interceptor_free(void*) __attribute__((weak));
}

namespace {

void* UnderMalloc(std::size_t n) { return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n); }
void* UnderCalloc(std::size_t a, std::size_t b) {
  return __interceptor_calloc ? __interceptor_calloc(a, b) : __libc_calloc(a, b);
}
void* UnderRealloc(void* p, std::size_t n) {
  return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}
void UnderFree(void* p) {
  if (__interceptor_free) {
    __interceptor_free(p);
  } else {
    __libc_free(p);
  }
}

// Plain globals only: the allocator runs before any constructor. A spin
// lock (constant-initialised, no allocation) guards the counts and the
// table, since the job's worker threads allocate too.
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
struct GateLock {
  GateLock() {
    while (gLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~GateLock() { gLock.clear(std::memory_order_release); }
};
bool gArmed = false;
gate::Mode gMode = gate::kCount;
long gFailAt = 0;
long gCount = 0;
std::size_t gLargest = 0;

// Blocks taken while armed: open addressing, no allocation of its own.
constexpr std::size_t kSlots = 1u << 18;
struct Slot {
  void* block;
  std::size_t bytes;
};
Slot gHeld[kSlots];
long gHeldBlocks = 0;
std::size_t gHeldBytes = 0;
void* const kTombstone = reinterpret_cast<void*>(1);

std::size_t SlotOf(void* block) {
  return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 2654435761u % kSlots;
}

void Remember(void* block, std::size_t bytes) {
  for (std::size_t i = SlotOf(block), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    if (gHeld[i].block == nullptr || gHeld[i].block == kTombstone) {
      gHeld[i] = {block, bytes};
      ++gHeldBlocks;
      gHeldBytes += bytes;
      return;
    }
  }
  std::abort();  // more live blocks than the table holds
}

void Forget(void* block) {
  if (gHeldBlocks == 0) return;
  for (std::size_t i = SlotOf(block), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    if (gHeld[i].block == nullptr) return;
    if (gHeld[i].block == block) {
      gHeldBytes -= gHeld[i].bytes;
      gHeld[i].block = kTombstone;
      --gHeldBlocks;
      return;
    }
  }
}

// One allocation point: false when it must fail.
bool Pass(std::size_t bytes) {
  GateLock lock;
  if (!gArmed) return true;
  ++gCount;
  if (bytes > gLargest) gLargest = bytes;
  if (gMode == gate::kFailOne) return gCount != gFailAt;
  if (gMode == gate::kFailFrom) return gCount < gFailAt;
  return true;
}

// A refused request sets errno as an exhausted heap's does (the C library
// relies on it, e.g. when a new thread's data cannot be had).
void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

void* Taken(void* block, std::size_t bytes) {
  GateLock lock;
  if (block && gArmed) Remember(block, bytes);
  return block;
}

}  // namespace

// Exported, so that the shared libraries (libpng, zlib, the runtime) use
// them too, whatever visibility the build gives by default.
#define IS_GATE_EXPORT __attribute__((visibility("default")))

extern "C" {

IS_GATE_EXPORT void* malloc(std::size_t size) {
  if (!Pass(size)) return Refused();
  return Taken(UnderMalloc(size), size);
}

IS_GATE_EXPORT void* calloc(std::size_t count, std::size_t size) {
  if (!Pass(count * size)) return Refused();
  return Taken(UnderCalloc(count, size), count * size);
}

IS_GATE_EXPORT void* realloc(void* block, std::size_t size) {
  if (!Pass(size)) return Refused();
  void* moved = UnderRealloc(block, size);
  if (moved && block) {
    GateLock lock;
    Forget(block);
  }
  return Taken(moved, size);
}

IS_GATE_EXPORT void free(void* block) {
  if (!block) return;
  {
    GateLock lock;
    Forget(block);
  }
  UnderFree(block);
}

}  // extern "C"

IS_GATE_EXPORT void* operator new(std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
IS_GATE_EXPORT void* operator new[](std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
IS_GATE_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
IS_GATE_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
IS_GATE_EXPORT void operator delete(void* block) noexcept { std::free(block); }
IS_GATE_EXPORT void operator delete[](void* block) noexcept { std::free(block); }
IS_GATE_EXPORT void operator delete(void* block, std::size_t) noexcept { std::free(block); }
IS_GATE_EXPORT void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
IS_GATE_EXPORT void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
IS_GATE_EXPORT void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace gate {

void Arm(Mode mode, long k) {
  GateLock lock;
  std::memset(gHeld, 0, sizeof gHeld);
  gHeldBlocks = 0;
  gHeldBytes = 0;
  gCount = 0;
  gLargest = 0;
  gMode = mode;
  gFailAt = k;
  gArmed = true;
}

void Disarm() {
  GateLock lock;
  gArmed = false;
}
long Count() {
  GateLock lock;
  return gCount;
}
long HeldBlocks() {
  GateLock lock;
  return gHeldBlocks;
}
std::size_t HeldBytes() {
  GateLock lock;
  return gHeldBytes;
}
std::size_t LargestRequest() {
  GateLock lock;
  return gLargest;
}

void* RawRealloc(void* block, std::size_t size) { return UnderRealloc(block, size); }
void RawFree(void* block) { UnderFree(block); }

}  // namespace gate
