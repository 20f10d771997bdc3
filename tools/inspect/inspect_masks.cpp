#include <cstdio>

#include "tools/inspect/inspect.h"

int InspectMasks(int, char**) {
  std::fputs("inspect: 'masks' is not available yet\n", stderr);
  return 2;
}
