// The Windows runtime's pseudo-random generator, reproduced exactly and kept
// private to the plug-in so that the host's own rand() is neither used nor
// disturbed.
#include "platform/platform.h"

namespace {
// The runtime starts as if seeded with 1.
std::uint32_t randomState = 1;
}  // namespace

void RuntimeSrand(unsigned seed) { randomState = seed; }

int RuntimeRand() {
  randomState = randomState * 214013u + 2531011u;
  return static_cast<int>((randomState >> 16) & 0x7FFF);
}
