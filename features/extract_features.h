// The one entry point of feature extraction.
#pragma once

#include "features/feature.h"

// Features of a width x height gray image (row-major floats on a 0..255
// scale; width, height >= 1): one record per orientation of every interest
// point, in the order of the points. The array has room for four records
// per interest point and exists also when there are none. Throws
// std::bad_alloc when memory runs out, with everything released.
FeatureSet ExtractFeatures(const float* image, int width, int height);
