#include "pipeline/working_picture.h"

#include "image/raster.h"

namespace {

// Longer side of the picture features are computed on.
constexpr int kWorkingSize = 500;

}  // namespace

WorkingSize WorkingSizeOf(std::int32_t width, std::int32_t height) {
  const std::int32_t longer = width > height ? width : height;
  float s = static_cast<float>(static_cast<double>(longer) / kWorkingSize);
  if (s < 1.0f) s = 1.0f;
  return WorkingSize{s, static_cast<std::int32_t>(width / s), static_cast<std::int32_t>(height / s)};
}

void GrayFromRaster(const Raster* raster, float* gray) {
  const std::uint8_t* p = raster->pixels;
  const std::int64_t samples = static_cast<std::int64_t>(raster->width) * raster->height;
  for (std::int64_t k = 0; k < samples; ++k, p += 4)
    gray[k] = static_cast<float>((static_cast<double>(p[0]) + p[1] + p[2]) / 3.0);
}
