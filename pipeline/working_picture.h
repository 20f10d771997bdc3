// The picture features are computed on: a copy of a source reduced so that
// its longer side is at most 500 pixels, and its gray samples. The job and
// the inspection views share these, so they see the same picture.
#pragma once

#include <cstdint>

struct Raster;

struct WorkingSize {
  float scale;          // full-size pixels per working pixel, at least 1
  std::int32_t width;   // full width / scale, truncated; 0 for a picture
  std::int32_t height;  // hundreds of times longer than wide
};

// Longer side / 500 in double precision, stored as a float and never below
// 1; the sides divide in single precision (int / float) and truncate.
WorkingSize WorkingSizeOf(std::int32_t width, std::int32_t height);

// Gray samples (byte 0 + byte 1 + byte 2) / 3, formed in double precision
// and stored as floats, row-major; the fourth byte is not used.
void GrayFromRaster(const Raster* raster, float* gray);
