// The feature record every stage after extraction relies on: 132 four-byte
// values, x, y, scale and orientation as floats, then 128 descriptor values
// as integers 0..511. Copies move the integers bit for bit.
#pragma once

#include <cstdint>
#include <memory>

// Values of one descriptor: a 4 x 4 grid of cells with 8 orientation bins.
constexpr int kDescriptorLength = 128;

struct Feature {
  float x;            // column, pixel centres at integer positions
  float y;            // row
  float scale;        // Gaussian deviation of the point's level, in pixels
  float orientation;  // radians, strictly between 0 and 2*pi
  std::int32_t descriptor[kDescriptorLength];  // 512 * normalised value, truncated
};

static_assert(sizeof(Feature) == 528, "Feature is 132 four-byte values");

// An array of Feature records and its owner: the first `count` records are
// valid (the array may have room for more). An extraction without features
// still has an array.
struct FeatureSet {
  std::unique_ptr<Feature[]> features;
  int count = 0;
};
