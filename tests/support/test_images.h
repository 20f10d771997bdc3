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

// Small deterministic generator, independent of the C library's rand: the
// same sequence for the same state on every machine.
struct Lcg {
  std::uint32_t state;
  // The next 24 bits.
  std::uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  // In [0, 1], in steps of 1 / 65535.
  float Unit() { return (Next() & 0xFFFF) / 65535.0f; }
  // In [0, 1), in steps of 1 / 2^24.
  float FineUnit() { return static_cast<float>(Next() & 0xFFFFFF) / 16777216.0f; }
  // In [lo, hi].
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint32_t>(hi - lo + 1)); }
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
