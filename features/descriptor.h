// 128-value descriptor of an interest point seen in the frame of one of its
// orientations: a 4 x 4 grid of cells with 8 orientation bins each.
// Private to this folder and its tests.
#pragma once

#include <cstdint>

#include "features/detect_interest_points.h"
#include "features/feature.h"

struct ScaleSpace;

// Fills values[row cell * 32 + column cell * 8 + bin] for orientation theta
// (radians); every value ends in [0, 1). Leaves the values untouched for a
// point outside the scale space. Computes the gradient field of the point's
// octave when the scale space does not already hold it.
void ComputeDescriptor(ScaleSpace* space, InterestPoint point, float theta,
                       float values[kDescriptorLength]);

// Normalise, clamp at 0.2, normalise again (the guard 1.19209e-7 keeps an
// all-zero descriptor finite and every value below 1).
void NormalizeDescriptor(float values[kDescriptorLength]);

// The feature record's integers: each value times 512 (a double factor),
// truncated toward zero.
void EncodeDescriptor(const float values[kDescriptorLength], std::int32_t out[kDescriptorLength]);
