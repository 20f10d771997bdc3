// Seam between the mosaic and the new picture inside one composition step:
// widening of expensive areas, the two endpoints on the rim of the overlap,
// and a cheap 8-connected path between them written into the coverage mask.
#pragma once

#include <cstdint>

#include "compose/compose_step.h"
#include "geometry/affine_transform.h"

// (2r + 1) x (2r + 1) maximum filter (floored at 0) over sw x sh costs,
// as a horizontal and a vertical pass; r >= 0. Throws std::bad_alloc.
void DilateCosts(std::int32_t* costs, std::int32_t sw, std::int32_t sh, int r);

// Crossing of segment p1-p2 (an edge of the new outline) with q1-q2 (an edge
// of the composed outline). Returns false for parallel or degenerate
// segments and when the crossing lies outside either one. nearEnd tells
// whether it lies at an end of p1-p2.
bool IntersectSegments(IntPoint p1, IntPoint p2, IntPoint q1, IntPoint q2, IntPoint* point,
                       bool* nearEnd);

// Every edge of the new outline against every edge of the composed outline.
constexpr int kOutlineCrossingLimit = 16;

struct SeamEndpoints {
  IntPoint start, end;  // canvas coordinates
  // The points the two were chosen from: the candidates, plus the kept
  // outline crossings when the candidates lay close together (2 for the
  // line across the middle). The step does not use it.
  int pointCount;
  // The outline crossings that were kept (none at a corner of the new
  // outline), mosaic coordinates; 0 when the candidates were spread out.
  int crossingCount;
  IntPoint crossing[kOutlineCrossingLimit];
};

// Chooses the seam's start and end from the step's candidates (count >= 1)
// or, when they lie close together, from the crossings of the two outlines,
// snapped to open overlap pixels. Reads the mask inside the overlap
// rectangle only, and only where it lies inside the canvas; changes nothing.
SeamEndpoints ChooseSeamEndpoints(const ComposeStep& step);

// Shortest 8-connected path from start to end (canvas coordinates) over the
// step's sw x sh costs (never negative, as DilateCosts leaves them), found by
// two row sweeps; marks its overlap pixels (open or on a ring) SEAM_PATH in
// the step's mask, leaving cells of the rectangle that the two pictures do
// not both cover as they are. Ends outside the overlap are pulled onto its
// rim. Returns the number of pixels marked.
// Throws std::bad_alloc.
int TraceSeam(const ComposeStep& step, IntPoint start, IntPoint end);
