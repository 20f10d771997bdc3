// Dominant gradient orientations of an interest point, from a smoothed
// 36-bin histogram of the gradients around it.
#pragma once

#include "features/detect_interest_points.h"

struct ScaleSpace;

constexpr int kOrientationBins = 36;
constexpr int kMaxOrientations = 4;

// Up to four orientations (radians, strictly between 0 and 2*pi) of the point
// into angles[0 .. count-1], in ascending bin order; 0 for a point outside
// the scale space or without a clear peak. Computes the gradient field of the
// point's octave when the scale space does not already hold it.
int ComputeOrientations(ScaleSpace* space, InterestPoint point, float angles[kMaxOrientations]);

// The six circular three-bin box passes over the histogram.
void SmoothOrientationHistogram(float histogram[kOrientationBins]);

// Peaks of a smoothed histogram: bins above 0.8 of the largest and strictly
// above both circular neighbours, in ascending order, at most four, each
// refined by a parabola through the three bins. Returns the count.
int PickOrientationPeaks(const float histogram[kOrientationBins], float angles[kMaxOrientations]);
