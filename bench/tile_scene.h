// The scene that benchmark tile sets are cut from, shared by the tile
// maker (bench_make_tiles) and the quality measure (bench_quality): a
// picture as colour planes of doubles, and its bicubic samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "image/png_io.h"
#include "image/raster.h"

// Three colour planes of doubles on the 0-255 scale: the picture tiles are cut from.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<double> planes[3];  // blue, green, red
  double& At(int c, int x, int y) { return planes[c][static_cast<std::size_t>(y) * width + x]; }
  double At(int c, int x, int y) const { return planes[c][static_cast<std::size_t>(y) * width + x]; }
  void Resize(int w, int h) {
    width = w;
    height = h;
    for (auto& plane : planes) plane.assign(static_cast<std::size_t>(w) * h, 0.0);
  }
};

inline bool LoadPicture(const std::string& path, Picture* picture) {
  std::int32_t resolution = 0;
  UniqueRaster raster(LoadPngRaster(path, &resolution));
  if (!raster) return false;
  picture->Resize(raster->width, raster->height);
  for (int y = 0; y < raster->height; ++y)
    for (int x = 0; x < raster->width; ++x) {
      const std::uint8_t* p = RasterPixel(raster.get(), y, x);
      for (int c = 0; c < 3; ++c) picture->At(c, x, y) = p[c];
    }
  return true;
}

// Keys' cubic kernel with a = -0.5.
inline double Cubic(double t) {
  t = std::fabs(t);
  if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
  if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
  return 0.0;
}

// Bicubic sample of channel c at (x, y), pixel centres at integer positions,
// edges repeated.
inline double SampleBicubic(const Picture& picture, int c, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  double weightsX[4], weightsY[4];
  for (int k = 0; k < 4; ++k) {
    weightsX[k] = Cubic(x - (fx + k - 1));
    weightsY[k] = Cubic(y - (fy + k - 1));
  }
  double sum = 0.0;
  for (int j = 0; j < 4; ++j) {
    const int sy = std::clamp(iy + j - 1, 0, picture.height - 1);
    double row = 0.0;
    for (int k = 0; k < 4; ++k) {
      const int sx = std::clamp(ix + k - 1, 0, picture.width - 1);
      row += weightsX[k] * picture.At(c, sx, sy);
    }
    sum += weightsY[j] * row;
  }
  return sum;
}

