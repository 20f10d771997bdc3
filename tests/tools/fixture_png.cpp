// Writes a test picture: a crop of a deterministic textured scene, as an
// 8-bit RGB PNG file. Crops of one scene overlap where their rectangles do.
//
//   fixture_png OUT SCENE_WIDTH SCENE_HEIGHT SEED [X Y WIDTH HEIGHT [DPI]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_images.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 9 && argc != 10) {
    std::fprintf(stderr, "usage: %s OUT SCENE_WIDTH SCENE_HEIGHT SEED [X Y WIDTH HEIGHT [DPI]]\n",
                 argv[0]);
    return 2;
  }
  const int sceneWidth = std::atoi(argv[2]);
  const int sceneHeight = std::atoi(argv[3]);
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (sceneWidth <= 0 || sceneHeight <= 0) {
    std::fprintf(stderr, "fixture_png: bad scene size\n");
    return 2;
  }
  int x = 0, y = 0, width = sceneWidth, height = sceneHeight, dpi = 0;
  if (argc >= 9) {
    x = std::atoi(argv[5]);
    y = std::atoi(argv[6]);
    width = std::atoi(argv[7]);
    height = std::atoi(argv[8]);
  }
  if (argc == 10) dpi = std::atoi(argv[9]);
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > sceneWidth ||
      y + height > sceneHeight) {
    std::fprintf(stderr, "fixture_png: the crop must lie inside the scene\n");
    return 2;
  }
  const RgbImage scene = TexturedImage(sceneWidth, sceneHeight, seed);
  const RgbImage picture = (x == 0 && y == 0 && width == sceneWidth && height == sceneHeight)
                               ? scene
                               : Crop(scene, x, y, width, height);
  if (!WriteRgbPng(argv[1], picture, dpi)) {
    std::fprintf(stderr, "fixture_png: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
