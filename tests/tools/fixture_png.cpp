// Writes test pictures: crops of one deterministic textured scene, as 8-bit
// RGB PNG files. Crops of one scene overlap where their rectangles do.
//
//   fixture_png SCENE_WIDTH SCENE_HEIGHT SEED OUT[=X,Y,WIDTH,HEIGHT[,DPI]]...
//
// OUT alone writes the whole scene.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_images.h"

namespace {

// One requested output. The zero defaults count: without a rectangle x and y stay at the scene's
// corner, and without a DPI field dpi stays 0.
struct CropSpec {
  std::string path;
  int x = 0, y = 0, width = 0, height = 0, dpi = 0;
};

bool ParseSpec(const std::string& text, int sceneWidth, int sceneHeight, CropSpec* spec) {
  // Splitting at the last '=' lets a path hold one itself, provided a rectangle follows:
  // a=b.png=0,0,4,4 writes a=b.png.
  const std::size_t eq = text.rfind('=');
  spec->width = sceneWidth;
  spec->height = sceneHeight;
  if (eq == std::string::npos) {
    spec->path = text;
    return !text.empty();
  }
  spec->path = text.substr(0, eq);
  const int n = std::sscanf(text.c_str() + eq + 1, "%d,%d,%d,%d,%d", &spec->x, &spec->y,
                            &spec->width, &spec->height, &spec->dpi);
  // n is 4 without DPI and 5 with it. A crop may touch the scene's far edges but not cross them:
  // in a scene 100 wide, 60,0,40,10 passes and 61,0,40,10 fails.
  return !spec->path.empty() && (n == 4 || n == 5) && spec->x >= 0 && spec->y >= 0 &&
         spec->width > 0 && spec->height > 0 && spec->x + spec->width <= sceneWidth &&
         spec->y + spec->height <= sceneHeight && spec->dpi >= 0;
}

}  // namespace

// Exits with 2 for bad arguments and 1 for a failed write. Specs are parsed and written one at a
// time, so pictures before a bad spec are already on disk.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SCENE_WIDTH SCENE_HEIGHT SEED OUT[=X,Y,WIDTH,HEIGHT[,DPI]]...\n",
                 argv[0]);
    return 2;
  }
  const int sceneWidth = std::atoi(argv[1]);
  const int sceneHeight = std::atoi(argv[2]);
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (sceneWidth <= 0 || sceneHeight <= 0) {
    std::fprintf(stderr, "fixture_png: bad scene size\n");
    return 2;
  }
  // Drawn once, so that overlapping crops hold identical pixels.
  const RgbImage scene = TexturedImage(sceneWidth, sceneHeight, seed);
  for (int i = 4; i < argc; ++i) {
    CropSpec spec;
    if (!ParseSpec(argv[i], sceneWidth, sceneHeight, &spec)) {
      std::fprintf(stderr, "fixture_png: bad crop '%s' (it must lie inside the scene)\n", argv[i]);
      return 2;
    }
    const bool whole = spec.x == 0 && spec.y == 0 && spec.width == sceneWidth &&
                       spec.height == sceneHeight;
    const RgbImage picture = whole ? scene : Crop(scene, spec.x, spec.y, spec.width, spec.height);
    if (!WriteRgbPng(spec.path, picture, spec.dpi)) {
      std::fprintf(stderr, "fixture_png: cannot write %s\n", spec.path.c_str());
      return 1;
    }
  }
  return 0;
}
