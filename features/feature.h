// The feature record every stage after extraction relies on: 132 four-byte
// values, x, y, scale and orientation as floats, then 128 descriptor values
// as integers 0..511. Copies move the integers bit for bit.
#pragma once

#include <cstdint>

struct Feature {
  float x;            // column, pixel centres at integer positions
  float y;            // row
  float scale;        // Gaussian deviation of the point's level, in pixels
  float orientation;  // radians, strictly between 0 and 2*pi
  std::int32_t descriptor[128];  // 512 * normalised value, truncated
};

static_assert(sizeof(Feature) == 528, "Feature is 132 four-byte values");
