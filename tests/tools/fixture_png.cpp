// Writes test pictures: crops of one deterministic textured scene, as 8-bit
// RGB PNG files. Crops of one scene overlap where their rectangles do.
//
//   fixture_png [--zoom N] SCENE_WIDTH SCENE_HEIGHT SEED OUT[=X,Y,WIDTH,HEIGHT[,DPI]]...
//
// OUT alone writes the whole scene. With --zoom N the scene's texture is
// made at 1/N of its size and every scene pixel is that texture's pixel
// (x / N, y / N): pictures of many megapixels are made in a moment, and
// their working pictures (500 pixels across) still carry detail when N is
// near their reduction.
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

// The crop of the scene that `texture` enlarged `zoom` times is.
RgbImage ZoomedCrop(const RgbImage& texture, int zoom, int x0, int y0, int width, int height) {
  RgbImage picture;
  picture.width = width;
  picture.height = height;
  picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = &texture.rgb[static_cast<std::size_t>((y0 + y) / zoom) * texture.width * 3];
    std::uint8_t* out = &picture.rgb[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = row[(x0 + x) / zoom * 3 + c];
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  int zoom = 1;
  if (argc > 2 && std::string(argv[1]) == "--zoom") {
    zoom = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
    if (zoom < 1) {
      std::fprintf(stderr, "fixture_png: bad zoom\n");
      return 2;
    }
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: fixture_png [--zoom N] SCENE_WIDTH SCENE_HEIGHT SEED "
                 "OUT[=X,Y,WIDTH,HEIGHT[,DPI]]...\n");
    return 2;
  }
  const int sceneWidth = std::atoi(argv[1]);
  const int sceneHeight = std::atoi(argv[2]);
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (sceneWidth <= 0 || sceneHeight <= 0) {
    std::fprintf(stderr, "fixture_png: bad scene size\n");
    return 2;
  }
  const RgbImage scene = TexturedImage((sceneWidth + zoom - 1) / zoom, (sceneHeight + zoom - 1) / zoom, seed);
  for (int i = 4; i < argc; ++i) {
    CropSpec spec;
    if (!ParseSpec(argv[i], sceneWidth, sceneHeight, &spec)) {
      std::fprintf(stderr, "fixture_png: bad crop '%s' (it must lie inside the scene)\n", argv[i]);
      return 2;
    }
    const bool whole = zoom == 1 && spec.x == 0 && spec.y == 0 && spec.width == sceneWidth &&
                       spec.height == sceneHeight;
    const RgbImage picture =
        whole ? scene
        : zoom == 1 ? Crop(scene, spec.x, spec.y, spec.width, spec.height)
                    : ZoomedCrop(scene, zoom, spec.x, spec.y, spec.width, spec.height);
    if (!WriteRgbPng(spec.path, picture, spec.dpi)) {
      std::fprintf(stderr, "fixture_png: cannot write %s\n", spec.path.c_str());
      return 1;
    }
  }
  return 0;
}
