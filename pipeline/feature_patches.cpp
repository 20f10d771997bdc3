/*
 * Turns a picture into gray bytes, cuts a square patch of them around each feature point, and
 * finds a patch again from its point's position. The result of the cutting holds copies of the
 * samples, so it does not need the gray bytes afterwards. Cutting also sorts the patch numbers by
 * position, and the lookup is a binary search over that order.
 */
#include "pipeline/feature_patches.h"

#include <algorithm>

#include "geometry/affine_transform.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

namespace {

// The sort and the lookup must share this order, or the binary search could miss a patch that
// exists.
bool PositionBefore(const FeaturePatches& p, std::int32_t i, float x, float y) {
  return p.x[i] < x || (p.x[i] == x && p.y[i] < y);
}

}  // namespace

std::unique_ptr<std::uint8_t[]> GrayBytesOf(const Raster* picture) {
  bool ok = false;
  const std::uint64_t count = CheckedCount(picture->width, picture->height, 1, &ok);
  if (!ok) throw std::bad_alloc();
  std::unique_ptr<std::uint8_t[]> gray(NewArray<std::uint8_t>(count));
  const std::uint8_t* pixels = picture->pixels;
  std::uint8_t* out = gray.get();
  // Each band writes only its own range of out, so no lock is needed. The 1 added before the
  // division rounds to nearest: a sum of 4 gives 1, a sum of 5 gives 2.
  ParallelFor(static_cast<std::int64_t>(count), kBlockWork, [=](std::int64_t first, std::int64_t end) {
    const std::uint8_t* p = pixels + first * 4;
    for (std::int64_t k = first; k < end; ++k, p += 4)
      out[k] = static_cast<std::uint8_t>((p[0] + p[1] + p[2] + 1) / 3);
  });
  return gray;
}

FeaturePatches CutFeaturePatches(const std::uint8_t* gray, std::int32_t width,
                                 std::int32_t height, const FeatureSet& features, int radius) {
  FeaturePatches out;
  out.radius = radius;
  out.width = width;
  out.height = height;
  const int side = 2 * radius + 1;
  const std::uint64_t most = static_cast<std::uint64_t>(features.count);
  out.x.reset(NewArray<float>(most));
  out.y.reset(NewArray<float>(most));
  // Consecutive features at one position are one point.
  int count = 0;
  for (int k = 0; k < features.count; ++k) {
    const Feature& f = features.features[k];
    // Only the last kept point is compared, so positions A, A, B, A give three patches: A, B, A.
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
  const std::uint64_t samples =
      CheckedBytes(static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(side) * side, &ok);
  if (!ok) throw std::bad_alloc();
  out.samples.reset(NewArray<std::uint8_t>(samples));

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
              // Equal positions fall back to the patch number, so PatchAt finds the lowest number
              // among them.
              return PositionBefore(view, a, view.x[b], view.y[b]) ||
                     (view.x[a] == view.x[b] && view.y[a] == view.y[b] && a < b);
            });

  ParallelFor(count, 16, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t k = first; k < end; ++k) {
      // With radius 2 a side is 5 samples, so patch 3 starts at byte 75.
      std::uint8_t* patch = out.samples.get() + static_cast<std::size_t>(k) * side * side;
      for (int v = 0; v < side; ++v) {
        const std::int32_t row = out.centreY[k] - radius + v;
        for (int u = 0; u < side; ++u) {
          const std::int32_t column = out.centreX[k] - radius + u;
          const bool inside = row >= 0 && row < height && column >= 0 && column < width;
          patch[v * side + u] = inside ? gray[static_cast<std::size_t>(row) * width + column] : 0;
        }
      }
    }
  });
  return out;
}

int PatchAt(const FeaturePatches& patches, float x, float y) {
  const std::int32_t* begin = patches.byPosition.get();
  const std::int32_t* end = begin + patches.count;
  // The searched value 0 is a placeholder that the comparison ignores; x and y come in through the
  // capture.
  const std::int32_t* at = std::lower_bound(
      begin, end, 0, [&patches, x, y](std::int32_t k, int) { return PositionBefore(patches, k, x, y); });
  // The search stops at the first position not before (x, y), which may be another point or the
  // end. The match is exact, so callers must pass the stored floats unchanged.
  if (at == end || patches.x[*at] != x || patches.y[*at] != y) return -1;
  return *at;
}
