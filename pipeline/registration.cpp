#include "pipeline/registration.h"

// Placeholders until registration lands.
int ChooseNextImage(std::int32_t*, const std::int32_t*, int, int*) { return -1; }
int RegisterImage(Feature**, int*, Feature*, int, AffineTransform*, AffineTransform*, const Quad&,
                  Quad*, std::int32_t, std::int32_t) {
  return -1;
}
