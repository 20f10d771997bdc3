// Codes of the coverage mask: one byte per canvas pixel. Between composition
// steps only COVER_NONE and COVER_MOSAIC occur; the others live inside one
// step (warp pass, seam, split, blend).
#pragma once

#include <cstdint>

enum CoverageCode : std::uint8_t {
  COVER_NONE = 0,        // not covered
  COVER_NEW_ONLY = 1,    // covered by this step's picture, not by the mosaic
  SIDE_NEW = 2,          // overlap pixel that takes the new picture (first the
                         // ring along the border of the composed area)
  OVERLAP_OPEN = 100,    // overlap pixel without a side yet
  SEAM_PATH = 128,       // on the traced seam
  REGION_FILLED = 200,   // reached by the flood fill of the split
  SIDE_OLD = 254,        // overlap pixel that keeps the mosaic (first the ring
                         // along the new picture's edge)
  COVER_MOSAIC = 255,    // covered by the mosaic composed so far
};

// True for the codes an overlap pixel carries between the warp pass and the
// seam: covered by both the mosaic and this step's picture.
inline bool IsOverlapCode(std::uint8_t code) {
  return code == OVERLAP_OPEN || code == SIDE_NEW || code == SIDE_OLD;
}
