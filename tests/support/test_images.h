// Synthetic pictures for tests and benchmarks: deterministic textured
// content with corners and blobs at many scales, crops and similarity warps
// of it, and a plain RGB PNG writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // red, green, blue per pixel, rows packed
  std::uint8_t* at(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  const std::uint8_t* at(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// Textured colour picture, the same for the same seed on every machine.
RgbImage TexturedImage(int width, int height, std::uint32_t seed);
// Gray (blue + green + red) / 3 samples of a picture, row-major floats.
std::vector<float> GrayOf(const RgbImage& image);
// Rectangle [x, x + width) x [y, y + height) of a picture.
RgbImage Crop(const RgbImage& image, int x, int y, int width, int height);
// out(x, y) = bilinear sample of src at (a*x + b*y + c, d*x + e*y + f);
// positions outside the source become the nearest edge pixel.
RgbImage WarpImage(const RgbImage& src, int width, int height, const float outToSrc[6]);
// Writes an 8-bit RGB PNG (no pHYs unless dpi > 0). Returns false on failure.
bool WriteRgbPng(const std::string& path, const RgbImage& image, int dpi = 0);
// Reads an 8-bit RGB PNG (test use only). Returns false on failure.
bool ReadRgbPng(const std::string& path, RgbImage* image);
