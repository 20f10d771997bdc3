// Division of the overlap of one composition step into the side that keeps
// the mosaic (SIDE_OLD) and the side that takes the new picture (SIDE_NEW).
// Both work in place on the CW x CH coverage mask, inside the sw x sh overlap
// rectangle whose top-left corner is canvas (rx, ry).
#pragma once

#include <cstdint>

// After a seam was traced: floods the open region around the centre, counts
// how often each region touches each ring, and labels both regions.
// Afterwards no byte of the mask holds OVERLAP_OPEN, SEAM_PATH or
// REGION_FILLED. Throws std::bad_alloc.
void SplitOverlap(std::uint8_t* mask, std::int32_t CW, std::int32_t CH, std::int32_t rx,
                  std::int32_t ry, std::int32_t sw, std::int32_t sh);

// Without a seam: the border of the rectangle votes whether the open overlap
// keeps the mosaic (255) or ends uncovered (0).
void SplitOverlapWithoutSeam(std::uint8_t* mask, std::int32_t CW, std::int32_t CH,
                             std::int32_t rx, std::int32_t ry, std::int32_t sw, std::int32_t sh);
