// Division of the overlap of one composition step into the side that keeps
// the mosaic (SIDE_OLD) and the side that takes the new picture (SIDE_NEW).
// Both work in place on the step's coverage mask, inside the sw x sh overlap
// rectangle.
// Private to this folder and its tests.
#pragma once

#include "compose/compose_step.h"

// After a seam was traced: floods the open region around the centre, counts
// how often each region touches each ring, and labels both regions.
// Afterwards no byte of the mask holds OVERLAP_OPEN, SEAM_PATH or
// REGION_FILLED. Throws std::bad_alloc.
void SplitOverlap(const ComposeStep& step);

// Without a seam: the border of the rectangle votes whether the open overlap
// keeps the mosaic (COVER_MOSAIC) or ends uncovered (COVER_NONE).
void SplitOverlapWithoutSeam(const ComposeStep& step);
