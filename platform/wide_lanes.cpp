#include "platform/wide_lanes.h"

#include <atomic>

namespace {

// Asked once: the processor has AVX and the system saves its registers
// (the compiler's check covers both).
bool ProcessorHasAvx() {
#if IS_WIDE_LANES
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
#else
  return false;
#endif
}

std::atomic<bool> gWideAllowed{true};

}  // namespace

bool AvxLanes() { return gWideAllowed.load(std::memory_order_relaxed) && ProcessorHasAvx(); }

void SetWideLanesForTests(bool allowed) {
  gWideAllowed.store(allowed, std::memory_order_relaxed);
}
