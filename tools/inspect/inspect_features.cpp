#include <cstdio>

#include "tools/inspect/inspect.h"

int InspectFeatures(int, char**) {
  std::fputs("inspect: 'features' is not available yet\n", stderr);
  return 2;
}
