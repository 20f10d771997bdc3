// The one entry point of feature extraction.
#pragma once

#include "features/feature.h"

// Features of a width x height gray image (row-major floats on a 0..255
// scale; width, height >= 1). *features receives a new array (room for four
// records per interest point) that the caller frees with delete[]; the
// first `count` records are valid, and the array exists also for count 0.
// Throws std::bad_alloc when memory runs out, with everything released.
int ExtractFeatures(const float* image, int width, int height, Feature** features);
