#include "pipeline/feature_patches.h"

#include <algorithm>

#include "geometry/affine_transform.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

namespace {

bool PositionBefore(const FeaturePatches& p, std::int32_t i, float x, float y) {
  return p.x[i] < x || (p.x[i] == x && p.y[i] < y);
}

}  // namespace

FeaturePatches CutFeaturePatches(const Raster* picture, const FeatureSet& features) {
  FeaturePatches out;
  const std::uint64_t most = static_cast<std::uint64_t>(features.count);
  out.x.reset(NewArray<float>(most));
  out.y.reset(NewArray<float>(most));
  // Consecutive features at one position are one point.
  int count = 0;
  for (int k = 0; k < features.count; ++k) {
    const Feature& f = features.features[k];
    if (count > 0 && out.x[count - 1] == f.x && out.y[count - 1] == f.y) continue;
    out.x[count] = f.x;
    out.y[count] = f.y;
    ++count;
  }
  out.count = count;
  out.centreX.reset(NewArray<std::int32_t>(static_cast<std::uint64_t>(count)));
  out.centreY.reset(NewArray<std::int32_t>(static_cast<std::uint64_t>(count)));
  out.byPosition.reset(NewArray<std::int32_t>(static_cast<std::uint64_t>(count)));
  bool ok = false;
  const std::uint64_t samples = CheckedBytes(static_cast<std::uint64_t>(count), kPatchSamples, &ok);
  if (!ok) throw std::bad_alloc();
  out.samples.reset(NewArray<std::uint16_t>(samples));

  for (int k = 0; k < count; ++k) {
    // Positions are at least 0.5 (pixel centres of the working picture
    // scaled up), so truncation is the floor here.
    out.centreX[k] = FastFloor(out.x[k] + 0.5f);
    out.centreY[k] = FastFloor(out.y[k] + 0.5f);
    out.byPosition[k] = k;
  }
  const FeaturePatches& view = out;
  std::sort(out.byPosition.get(), out.byPosition.get() + count,
            [&view](std::int32_t a, std::int32_t b) {
              return PositionBefore(view, a, view.x[b], view.y[b]) ||
                     (view.x[a] == view.x[b] && view.y[a] == view.y[b] && a < b);
            });

  const std::int32_t width = picture->width, height = picture->height;
  ParallelFor(count, 16, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t k = first; k < end; ++k) {
      std::uint16_t* patch = out.samples.get() + static_cast<std::size_t>(k) * kPatchSamples;
      for (int v = 0; v < kPatchSide; ++v) {
        const std::int32_t row = out.centreY[k] - kPatchRadius + v;
        for (int u = 0; u < kPatchSide; ++u) {
          const std::int32_t column = out.centreX[k] - kPatchRadius + u;
          std::uint16_t value = kOutsidePicture;
          if (row >= 0 && row < height && column >= 0 && column < width) {
            const std::uint8_t* p = RasterPixel(picture, row, column);
            value = static_cast<std::uint16_t>(p[0] + p[1] + p[2]);
          }
          patch[v * kPatchSide + u] = value;
        }
      }
    }
  });
  return out;
}

int PatchAt(const FeaturePatches& patches, float x, float y) {
  const std::int32_t* begin = patches.byPosition.get();
  const std::int32_t* end = begin + patches.count;
  const std::int32_t* at = std::lower_bound(
      begin, end, 0, [&patches, x, y](std::int32_t k, int) { return PositionBefore(patches, k, x, y); });
  if (at == end || patches.x[*at] != x || patches.y[*at] != y) return -1;
  return *at;
}
