#include "geometry/estimate_transform.h"

// Placeholder until estimation lands.
int EstimateTransform(const MatchPair*, int, AffineTransform*, AffineTransform*) { return -1; }
