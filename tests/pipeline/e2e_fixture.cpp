// Fixtures and checks for the end-to-end runs through a real host.
//
//   e2e_fixture make DIR       writes DIR/original.png and three overlapping
//                              views of it, left.png, middle.png, right.png;
//                              the side views are rotated and scaled a little
//   e2e_fixture compare DIR MOSAIC [--cropped]
//                              aligns MOSAIC with the original by the
//                              translation that fits best (the middle view is
//                              the reference, so the mosaic is the original
//                              shifted) and fails when the mean absolute
//                              difference over the covered area exceeds a few
//                              grey levels; with --cropped also when a border
//                              pixel is uncovered (white)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/test_images.h"

namespace {

constexpr int kWidth = 900, kHeight = 440, kView = 360;

// outToSrc of a view of kView x kView pixels centred at (cx, cy), rotated by
// degrees and scaled by scale (view pixels per original pixel).
void ViewTransform(float cx, float cy, float degrees, float scale, float m[6]) {
  const float a = degrees * 3.14159265f / 180.0f;
  const float c = std::cos(a) / scale, s = std::sin(a) / scale;
  const float h = kView / 2.0f;
  m[0] = c;
  m[1] = -s;
  m[2] = cx - c * h + s * h;
  m[3] = s;
  m[4] = c;
  m[5] = cy - s * h - c * h;
}

int Make(const std::string& dir) {
  const RgbImage original = TexturedImage(kWidth, kHeight, 2024);
  float left[6], right[6];
  ViewTransform(225.0f, 220.0f, 2.5f, 0.95f, left);
  ViewTransform(675.0f, 222.0f, -3.0f, 1.05f, right);
  const RgbImage middle = Crop(original, 270, 40, kView, kView);
  bool ok = WriteRgbPng(dir + "/original.png", original) &&
            WriteRgbPng(dir + "/left.png", WarpImage(original, kView, kView, left), 300) &&
            WriteRgbPng(dir + "/middle.png", middle, 240) &&
            WriteRgbPng(dir + "/right.png", WarpImage(original, kView, kView, right), 300);
  return ok ? 0 : 1;
}

bool IsWhite(const std::uint8_t* p) { return p[0] == 255 && p[1] == 255 && p[2] == 255; }

int Compare(const std::string& dir, const std::string& mosaicPath, bool cropped) {
  RgbImage original, mosaic;
  if (!ReadRgbPng(dir + "/original.png", &original) || !ReadRgbPng(mosaicPath, &mosaic)) {
    std::fprintf(stderr, "compare: cannot read the pictures\n");
    return 1;
  }
  // Coarse search over offsets on a sparse grid of pixels, then a fine one
  // around the best coarse offset.
  auto sparseMad = [&](int dx, int dy, int stride) {
    double sum = 0;
    long long n = 0;
    for (int y = 0; y < mosaic.height; y += stride) {
      const int oy = y + dy;
      if (oy < 0 || oy >= original.height) continue;
      for (int x = 0; x < mosaic.width; x += stride) {
        const int ox = x + dx;
        if (ox < 0 || ox >= original.width) continue;
        const std::uint8_t* p = mosaic.at(x, y);
        if (IsWhite(p)) continue;
        const std::uint8_t* q = original.at(ox, oy);
        sum += std::abs((p[0] + p[1] + p[2]) - (q[0] + q[1] + q[2])) / 3.0;
        ++n;
      }
    }
    return n > 300 ? sum / n : 1e9;
  };
  double best = 1e9;
  int bestDx = 0, bestDy = 0;
  // The mosaic is the middle view's frame shifted by the mosaic's origin.
  for (int dy = -120; dy <= 160; dy += 3) {
    for (int dx = 0; dx <= 500; dx += 3) {
      const double mad = sparseMad(dx, dy, 9);
      if (mad < best) {
        best = mad;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  const int coarseDx = bestDx, coarseDy = bestDy;
  best = 1e9;
  for (int dy = coarseDy - 3; dy <= coarseDy + 3; ++dy) {
    for (int dx = coarseDx - 3; dx <= coarseDx + 3; ++dx) {
      const double mad = sparseMad(dx, dy, 3);
      if (mad < best) {
        best = mad;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  // Fine measure at the best offset over every pixel.
  double sum = 0;
  long long n = 0, covered = 0;
  for (int y = 0; y < mosaic.height; ++y) {
    for (int x = 0; x < mosaic.width; ++x) {
      const std::uint8_t* p = mosaic.at(x, y);
      if (IsWhite(p)) continue;
      ++covered;
      const int ox = x + bestDx, oy = y + bestDy;
      if (ox < 0 || oy < 0 || ox >= original.width || oy >= original.height) continue;
      const std::uint8_t* q = original.at(ox, oy);
      sum += std::abs((p[0] + p[1] + p[2]) - (q[0] + q[1] + q[2])) / 3.0;
      ++n;
    }
  }
  const double mad = n ? sum / n : 1e9;
  std::printf("mosaic %d x %d, offset (%d, %d), covered %lld, mean absolute difference %.2f\n",
              mosaic.width, mosaic.height, bestDx, bestDy, covered, mad);
  int status = 0;
  if (mad > 6.0) {
    std::fprintf(stderr, "compare: the mosaic differs from the original by %.2f grey levels\n", mad);
    status = 1;
  }
  // The three views together span about 820 x 360 of the original.
  if (mosaic.width < 700 || mosaic.height < 300) {
    std::fprintf(stderr, "compare: the mosaic is too small\n");
    status = 1;
  }
  if (cropped) {
    int white = 0;
    for (int x = 0; x < mosaic.width; ++x)
      white += IsWhite(mosaic.at(x, 0)) + IsWhite(mosaic.at(x, mosaic.height - 1));
    for (int y = 0; y < mosaic.height; ++y)
      white += IsWhite(mosaic.at(0, y)) + IsWhite(mosaic.at(mosaic.width - 1, y));
    if (white > 0) {
      std::fprintf(stderr, "compare: %d uncovered pixels on the border of the cropped mosaic\n", white);
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "compare") == 0)
    return Compare(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "--cropped") == 0);
  std::fprintf(stderr, "usage: e2e_fixture make DIR | compare DIR MOSAIC [--cropped]\n");
  return 2;
}
