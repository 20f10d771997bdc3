// The picture features are computed on: a copy of a source reduced so that
// its longer side is at most 500 pixels, and its gray samples. The job, the
// inspection views, the benchmarks and the tests prepare it here, so they
// all see the same picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "features/feature.h"
#include "image/raster.h"

struct WorkingSize {
  float scale;          // full-size pixels per working pixel, at least 1
  std::int32_t width;   // full width / scale, truncated; 0 for a picture
  std::int32_t height;  // hundreds of times longer than wide
};

// Longer side / 500 in double precision, stored as a float and never below
// 1; the sides divide in single precision (int / float) and truncate.
WorkingSize WorkingSizeOf(std::int32_t width, std::int32_t height);

struct WorkingPicture {
  std::int32_t fullWidth = 0;  // the source
  std::int32_t fullHeight = 0;
  WorkingSize size{};
  // size.width x size.height pixels resampled from the source, and their
  // gray samples, row-major. Both empty when a side of the size is 0.
  UniqueRaster raster;
  std::unique_ptr<float[]> gray;
};

// The working picture of a full-size source of the given working size
// (WorkingSizeOf of its sides): nearest-neighbour resampling, then
// GrayFromRaster. The source is released as soon as it is resampled.
// Throws std::bad_alloc.
WorkingPicture ReduceToWorkingPicture(UniqueRaster full, const WorkingSize& size);

// Loads a PNG file (UTF-8 path) and reduces it to its working picture.
// False when the file cannot be read (the reader says why on standard
// error). *resolution is preset to 200 and becomes the file's. Throws
// std::bad_alloc.
bool PrepareWorkingPicture(const std::string& path, WorkingPicture* picture,
                           std::int32_t* resolution);

// Gray samples (byte 0 + byte 1 + byte 2) / 3, formed in double precision
// and stored as floats, row-major; the fourth byte is not used.
void GrayFromRaster(const Raster* raster, float* gray);

// Feature positions found on the working picture moved to full-size pixels:
// x becomes scale * x + 0.5 and y likewise (a float product, the half pixel
// a double, the sum stored as a float), also at scale 1. Scale, orientation
// and descriptor stay.
void FeaturesToFullSize(float scale, FeatureSet* features);
