// The Windows runtime's pseudo-random generator, reproduced exactly and kept
// private to the plug-in so that the host's own rand() is neither used nor
// disturbed.
#include "platform/platform.h"

namespace {
// The runtime starts as if seeded with 1.
RuntimeRandom processRandom{1};
}  // namespace

void RuntimeSrand(unsigned seed) { processRandom.state = seed; }

int RuntimeRand() { return NextRuntimeRandom(&processRandom); }

int NextRuntimeRandom(RuntimeRandom* random) {
  random->state = random->state * 214013u + 2531011u;
  return static_cast<int>((random->state >> 16) & 0x7FFF);
}
