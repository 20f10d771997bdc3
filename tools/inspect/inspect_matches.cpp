#include <cstdio>

#include "tools/inspect/inspect.h"

int InspectMatches(int, char**) {
  std::fputs("inspect: 'matches' is not available yet\n", stderr);
  return 2;
}
