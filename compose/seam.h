// Seam between the mosaic and the new picture inside one composition step:
// widening of expensive areas, the two endpoints on the rim of the overlap,
// and a cheap 8-connected path between them written into the coverage mask.
#pragma once

#include <cstdint>

#include "geometry/affine_transform.h"

// Endpoint candidates collected by the warp pass: at most
// kEndpointCandidateLimit of them, plus room for the up to 16 outline
// intersections that ChooseSeamEndpoints appends behind them.
constexpr int kEndpointCandidateLimit = 5000;
constexpr int kEndpointCandidateRoom = kEndpointCandidateLimit + 16;

struct EndpointCandidates {
  IntPoint point[kEndpointCandidateRoom];  // canvas coordinates
  int count;
};

// (2r + 1) x (2r + 1) maximum filter (floored at 0) over sw x sh costs,
// as a horizontal and a vertical pass. Throws std::bad_alloc.
void DilateCosts(std::int32_t* costs, std::int32_t sw, std::int32_t sh, int r);

// Intersection of segment P = (x1, y1)-(x2, y2) (an edge of the new outline)
// with Q = (x3, y3)-(x4, y4) (an edge of the composed outline). Returns
// false for parallel or degenerate segments and when the crossing lies
// outside either one. nearEnd tells whether it lies at an end of P.
bool IntersectSegments(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                       std::int32_t x3, std::int32_t y3, std::int32_t x4, std::int32_t y4,
                       IntPoint* point, bool* nearEnd);

// Chooses the seam's start and end (canvas coordinates) from the candidates
// (candidates->count >= 1) or, when they lie close together, from the
// crossings of the two outlines, snapped to open overlap pixels. Appends the
// crossings behind the candidates (the list has room for them) and returns
// the final point count. The mask is read inside the overlap rectangle only,
// and only where it lies inside the CW x CH canvas.
int ChooseSeamEndpoints(std::int32_t ox0, std::int32_t oy0, const Quad& composedOutline,
                        std::int32_t sw, std::int32_t sh, const Quad& newOutline,
                        IntPoint composedCentre, IntPoint newCentre,
                        EndpointCandidates* candidates, const std::uint8_t* mask,
                        std::int32_t CW, std::int32_t CH, std::int32_t offx, std::int32_t offy,
                        IntPoint* start, IntPoint* end);

// Shortest 8-connected path from start to end (canvas coordinates) over the
// sw x sh costs (never negative, as DilateCosts leaves them), found by two
// row sweeps; marks its pixels SEAM_PATH in the mask, with the overlap's
// top-left corner at canvas (rx, ry). Ends outside the overlap are pulled
// onto its rim. Returns the number of pixels marked. Throws std::bad_alloc.
int TraceSeam(const std::int32_t* costs, std::int32_t sw, std::int32_t sh, IntPoint start,
              IntPoint end, std::uint8_t* mask, std::int32_t CW, std::int32_t CH,
              std::int32_t rx, std::int32_t ry);
