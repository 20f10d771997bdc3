#include "platform/vector_state.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)

namespace {

__attribute__((target("avx"))) void ZeroUpper() { __builtin_ia32_vzeroupper(); }

// Asked once: the instruction faults on a processor without AVX.
const bool kHaveAvx = __builtin_cpu_supports("avx");

}  // namespace

void ReleaseUpperVectorState() {
  if (kHaveAvx) ZeroUpper();
}

#else

void ReleaseUpperVectorState() {}

#endif
