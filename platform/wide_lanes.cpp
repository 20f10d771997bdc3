#include "platform/wide_lanes.h"

#include <atomic>

namespace {

// What the processor has, asked once; the compiler's check covers the
// system's support too (the registers saved on a switch).
struct WideSupport {
  bool avx = false, avx2 = false;
};

const WideSupport& Processor() {
  static const WideSupport support = [] {
    WideSupport found;
#if IS_WIDE_LANES
    __builtin_cpu_init();
    found.avx = __builtin_cpu_supports("avx") != 0;
    found.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
    return found;
  }();
  return support;
}

std::atomic<bool> gWideAllowed{true};

#if IS_WIDE_LANES
__attribute__((target("avx"))) void ZeroUpper() { __builtin_ia32_vzeroupper(); }
#endif

}  // namespace

void ReleaseUpperVectorState() {
#if IS_WIDE_LANES
  // The instruction faults on a processor without AVX.
  if (Processor().avx) ZeroUpper();
#endif
}

bool AvxLanes() { return gWideAllowed.load(std::memory_order_relaxed) && Processor().avx; }

bool Avx2Lanes() { return gWideAllowed.load(std::memory_order_relaxed) && Processor().avx2; }

void SetWideLanesForTests(bool allowed) {
  gWideAllowed.store(allowed, std::memory_order_relaxed);
}
