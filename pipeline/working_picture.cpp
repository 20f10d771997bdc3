/*
 * Turns a PNG file into a small raster with a gray plane, and carries positions found there back
 * to full size. PrepareWorkingPicture loads the file, takes the size from WorkingSizeOf and hands
 * ownership of the full raster to ReduceToWorkingPicture. The gray plane is computed from the
 * reduced raster, so both have the same pixel grid.
 */
#include "pipeline/working_picture.h"

#include <utility>

#include "image/png_io.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

namespace {

// Longer side of the picture features are computed on.
constexpr int kWorkingSize = 500;

}  // namespace

// 2000 x 1500 gives scale 4 and 500 x 375; 400 x 300 stays at scale 1; 3000 x 5 gives scale 6 and
// a height of 0.
WorkingSize WorkingSizeOf(std::int32_t width, std::int32_t height) {
  const std::int32_t longer = width > height ? width : height;
  float s = static_cast<float>(static_cast<double>(longer) / kWorkingSize);
  if (s < 1.0f) s = 1.0f;
  return WorkingSize{s, static_cast<std::int32_t>(width / s), static_cast<std::int32_t>(height / s)};
}

WorkingPicture ReduceToWorkingPicture(UniqueRaster full, const WorkingSize& size) {
  WorkingPicture picture;
  picture.fullWidth = full->width;
  picture.fullHeight = full->height;
  picture.size = size;
  // PrepareWorkingPicture still returns true here, so its callers must check for an empty raster.
  if (size.width < 1 || size.height < 1) return picture;
  picture.raster.reset(CreateRaster(size.width, size.height));
  bool ok = false;
  const std::uint64_t samples = CheckedCount(size.width, size.height, 1, &ok);
  if (!ok) throw std::bad_alloc();
  picture.gray.reset(NewArray<float>(samples));
  ResampleRaster(full.get(), picture.raster.get());
  full.reset();
  GrayFromRaster(picture.raster.get(), picture.gray.get());
  return picture;
}

bool PrepareWorkingPicture(const std::string& path, WorkingPicture* picture,
                           std::int32_t* resolution) {
  UniqueRaster full(LoadPngRaster(path, resolution));
  if (!full) return false;
  const WorkingSize size = WorkingSizeOf(full->width, full->height);
  *picture = ReduceToWorkingPicture(std::move(full), size);
  return true;
}

void GrayFromRaster(const Raster* raster, float* gray) {
  const std::uint8_t* pixels = raster->pixels;
  const std::int64_t samples = static_cast<std::int64_t>(raster->width) * raster->height;
  ParallelFor(samples, kBlockWork, [pixels, gray](std::int64_t first, std::int64_t end) {
    // Pixels take four bytes. Each block writes only gray[first] to gray[end - 1].
    const std::uint8_t* p = pixels + first * 4;
    for (std::int64_t k = first; k < end; ++k, p += 4)
      gray[k] = static_cast<float>((static_cast<double>(p[0]) + p[1] + p[2]) / 3.0);
  });
}

void FeaturesToFullSize(float scale, FeatureSet* features) {
  for (int k = 0; k < features->count; ++k) {
    Feature& f = features->features[k];
    // Changes positions in place, so call it once per set: at scale 4, x = 10 becomes 40.5.
    f.x = static_cast<float>(scale * f.x + 0.5);
    f.y = static_cast<float>(scale * f.y + 0.5);
  }
}
