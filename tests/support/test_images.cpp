/*
 * Builds repeatable test pictures from a seed and moves 8-bit RGB pictures to and from PNG files.
 * TexturedImage adds three layers of noise to one float plane per channel, paints discs and boxes
 * over them, and turns the planes into bytes last. The random values come from a single Lcg handed
 * on by reference, so the order of the draws is part of the result. Crop and WarpImage take new
 * views from a finished picture, and GrayOf reduces one to floats.
 */
#include "tests/support/test_images.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// Value noise: a random grid of the given cell size, bilinear between nodes.
void AddNoise(std::vector<float>& plane, int width, int height, int cell, float amplitude, Lcg& rng) {
  // A pixel reads nodes ix and ix + 1, hence the two extra: at width 100 and cell 41, x = 99 has
  // ix 2 and reads node 3, the last of 100 / 41 + 2 = 4.
  const int gw = width / cell + 2, gh = height / cell + 2;
  std::vector<float> grid(static_cast<size_t>(gw) * gh);
  for (float& g : grid) g = rng.Unit() * 2.0f - 1.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x) / cell, fy = static_cast<float>(y) / cell;
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      const float tx = fx - ix, ty = fy - iy;
      // Smoothstep weights have zero slope at both nodes, so cell borders show no crease; t = 0.25
      // gives 0.15625.
      const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
      const float v00 = grid[iy * gw + ix], v10 = grid[iy * gw + ix + 1];
      const float v01 = grid[(iy + 1) * gw + ix], v11 = grid[(iy + 1) * gw + ix + 1];
      const float v = (v00 * (1 - sx) + v10 * sx) * (1 - sy) + (v01 * (1 - sx) + v11 * sx) * sy;
      plane[static_cast<size_t>(y) * width + x] += amplitude * v;
    }
  }
}

// Drops the fraction, so 254.7 becomes 254; a caller that wants rounding adds 0.5 first.
std::uint8_t Clamp(float v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

RgbImage TexturedImage(int width, int height, std::uint32_t seed) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  Lcg rng{seed * 2654435761u + 12345u};
  std::vector<float> planes[3];
  for (auto& p : planes) {
    p.assign(static_cast<size_t>(width) * height, 128.0f);
    // The amplitudes add up to 102, so noise alone stays between 26 and 230 and is not clamped.
    AddNoise(p, width, height, 41, 60.0f, rng);
    AddNoise(p, width, height, 13, 30.0f, rng);
    AddNoise(p, width, height, 5, 12.0f, rng);
  }
  // Blobs and boxes of many sizes give corners and extrema at every scale.
  const int shapes = width * height / 900 + 20;
  // A 240 x 80 picture gets 19200 / 900 + 20 = 41 shapes; later ones cover earlier ones.
  for (int s = 0; s < shapes; ++s) {
    const int cx = rng.Range(0, width - 1), cy = rng.Range(0, height - 1);
    const int r = rng.Range(2, 18);
    const bool box = rng.Next() & 1;
    // Braced initialisers run left to right, which fixes the order of the draws; one draw more or
    // less changes everything after it.
    float colour[3] = {rng.Unit() * 255, rng.Unit() * 255, rng.Unit() * 255};
    for (int y = cy - r; y <= cy + r; ++y) {
      if (y < 0 || y >= height) continue;
      for (int x = cx - r; x <= cx + r; ++x) {
        if (x < 0 || x >= width) continue;
        if (!box && (x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        for (int c = 0; c < 3; ++c) planes[c][static_cast<size_t>(y) * width + x] = colour[c];
      }
    }
  }
  for (int i = 0; i < width * height; ++i)
    for (int c = 0; c < 3; ++c) image.rgb[static_cast<size_t>(i) * 3 + c] = Clamp(planes[c][i]);
  return image;
}

std::vector<float> GrayOf(const RgbImage& image) {
  std::vector<float> gray(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < gray.size(); ++i) {
    const std::uint8_t* p = &image.rgb[i * 3];
    gray[i] = static_cast<float>((static_cast<double>(p[0]) + p[1] + p[2]) / 3.0);
  }
  return gray;
}

// Nothing is clipped here: the rectangle must lie inside the source.
RgbImage Crop(const RgbImage& image, int x0, int y0, int width, int height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) out.at(x, y)[c] = image.at(x0 + x, y0 + y)[c];
  return out;
}

RgbImage WarpImage(const RgbImage& src, int width, int height, const float m[6]) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Goes from output to source, so each output pixel gets a value and no holes appear.
      double sx = m[0] * x + m[1] * y + m[2], sy = m[3] * x + m[4] * y + m[5];
      sx = std::fmin(std::fmax(sx, 0.0), src.width - 1.0);
      sy = std::fmin(std::fmax(sy, 0.0), src.height - 1.0);
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      // In the last column or row the neighbour is the pixel itself, which keeps the read inside
      // the source.
      const int x1 = x0 + 1 < src.width ? x0 + 1 : x0, y1 = y0 + 1 < src.height ? y0 + 1 : y0;
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 3; ++c) {
        const double v = (1 - fy) * ((1 - fx) * src.at(x0, y0)[c] + fx * src.at(x1, y0)[c]) +
                         fy * ((1 - fx) * src.at(x0, y1)[c] + fx * src.at(x1, y1)[c]);
        out.at(x, y)[c] = Clamp(static_cast<float>(v + 0.5));
      }
    }
  }
  return out;
}

bool WriteRgbPng(const std::string& path, const RgbImage& image, int dpi) {
#ifdef _WIN32
  // The UTF-16 form of the name, for names outside the ANSI code page.
  std::FILE* f = _wfopen(std::filesystem::u8path(path).c_str(), L"wb");
#else
  std::FILE* f = std::fopen(path.c_str(), "wb");
#endif
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  // Built before setjmp, because a longjmp must not skip a vector's constructor or destructor.
  std::vector<png_bytep> rows(image.height);
  // A libpng error in the calls below lands here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpi > 0) {
    // pHYs counts pixels per metre: 150 dpi gives 5905.5, rounded to 5906.
    const png_uint_32 ppm = static_cast<png_uint_32>(dpi * 100 / 2.54 + 0.5);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(&image.rgb[static_cast<size_t>(y) * image.width * 3]);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

bool ReadRgbPng(const std::string& path, RgbImage* image) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // Set before the buffer is sized, as PNG_IMAGE_SIZE depends on the format; libpng converts other
  // kinds of PNG to it.
  img.format = PNG_FORMAT_RGB;
  image->width = static_cast<int>(img.width);
  image->height = static_cast<int>(img.height);
  image->rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, image->rgb.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  return true;
}
