#include "platform/vector_state.h"

// Not in the Windows build, which calls no such library routine (and whose
// GCC does not align the stack for AVX code).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(_WIN32)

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
