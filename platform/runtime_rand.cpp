// The Windows runtime's pseudo-random generator, reproduced exactly, in
// records of their own (platform/platform.h).
#include "platform/platform.h"

int NextRuntimeRandom(RuntimeRandom* random) {
  random->state = random->state * 214013u + 2531011u;
  return static_cast<int>((random->state >> 16) & 0x7FFF);
}
