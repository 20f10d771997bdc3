// Makes a benchmark set: overlapping tiles cut from one large picture as a
// handheld camera would take them. The picture is enlarged (bicubic) so that
// a grid of tiles of the requested size fits on it; each tile has its own
// small rotation and scale, a shifted centre, an exposure gain with a slight
// colour cast, some vignetting and a little sensor noise. Everything comes
// from a seeded generator and plain arithmetic (no library sine or cosine),
// so the same arguments give the same pixels on every machine.
//
//   bench_make_tiles [--source PHOTO.png] [--grid COLSxROWS] [--tile WxH]
//                    [--overlap FRACTION] [--seed N] [--rotation DEGREES]
//                    [--scale FRACTION] [--plain] -o FOLDER
//
// Without --source the picture is a synthetic texture (smooth noise of
// several sizes with sharp-edged shapes on it). The tiles are FOLDER/01.png,
// 02.png, ..., row by row, left to right. --rotation and --scale set how far
// a tile's rotation and scale may stray (default 1.5 degrees and 0.03);
// --plain leaves out the exposure gain, colour cast and vignetting (the
// noise stays), so that a mosaic can be compared with the truth pixel by
// pixel.
//
// FOLDER/truth.txt records the truth, for scripts/quality.sh:
//   picture PATH WIDTH HEIGHT ENLARGE     the picture and how much it was enlarged
//   tile NAME A B C D E F                 tile pixel (x, y) shows scene point
//                                         (A x + B y + C, D x + E y + F)
// where scene points are pixels of the enlarged picture (picture pixel p is
// scene point (p + 0.5) * ENLARGE - 0.5); a synthetic picture is written as
// FOLDER/source.png (rounded to bytes) and named there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/tile_scene.h"
#include "image/png_io.h"
#include "image/raster.h"

namespace {

// splitmix64: small, seedable, the same sequence everywhere.
struct Generator {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Between(double low, double high) { return low + (high - low) * Uniform(); }
};

// Value noise on a lattice of the given cell size, smoothly interpolated.
double LatticeValue(std::uint64_t seed, int cx, int cy) {
  Generator g{seed ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) ^
              static_cast<std::uint32_t>(cy)};
  g.Next();
  return g.Uniform();
}

double SmoothNoise(std::uint64_t seed, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int cx = static_cast<int>(fx), cy = static_cast<int>(fy);
  double tx = x - fx, ty = y - fy;
  tx = tx * tx * (3.0 - 2.0 * tx);
  ty = ty * ty * (3.0 - 2.0 * ty);
  const double a = LatticeValue(seed, cx, cy), b = LatticeValue(seed, cx + 1, cy);
  const double c = LatticeValue(seed, cx, cy + 1), d = LatticeValue(seed, cx + 1, cy + 1);
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// A textured stand-in for a photo: noise of several sizes per channel, then
// discs and rectangles with sharp edges and corners.
void MakeSyntheticPicture(std::uint64_t seed, int width, int height, Picture* picture) {
  picture->Resize(width, height);
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t channelSeed = seed * 31 + static_cast<std::uint64_t>(c) + 1;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double value = 0.0, amplitude = 0.5, cell = 160.0;
        for (int octave = 0; octave < 7; ++octave) {
          value += amplitude * SmoothNoise(channelSeed + static_cast<std::uint64_t>(octave) * 7919,
                                           x / cell, y / cell);
          amplitude *= 0.5;
          cell *= 0.5;
        }
        picture->At(c, x, y) = 255.0 * value / (1.0 - 1.0 / 128);
      }
  }
  Generator g{seed};
  const int shapes = width * height / 6000;
  for (int s = 0; s < shapes; ++s) {
    const double cx = g.Between(0, width), cy = g.Between(0, height);
    const double size = g.Between(4, 40);
    const bool disc = g.Uniform() < 0.5;
    double colour[3];
    for (double& v : colour) v = g.Between(0, 255);
    const int x0 = std::max(0, static_cast<int>(cx - size)), x1 = std::min(width - 1, static_cast<int>(cx + size));
    const int y0 = std::max(0, static_cast<int>(cy - size)), y1 = std::min(height - 1, static_cast<int>(cy + size));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - cx, dy = y - cy;
        if (disc && dx * dx + dy * dy > size * size) continue;
        for (int c = 0; c < 3; ++c) picture->At(c, x, y) = colour[c];
      }
  }
}

// Sine and cosine of a small angle (a few degrees) by their series: exact
// to double precision there, and the same bits on every machine.
void SmallAngleSinCos(double angle, double* sine, double* cosine) {
  const double a2 = angle * angle;
  *sine = angle * (1.0 - a2 / 6.0 * (1.0 - a2 / 20.0 * (1.0 - a2 / 42.0 * (1.0 - a2 / 72.0))));
  *cosine = 1.0 - a2 / 2.0 * (1.0 - a2 / 12.0 * (1.0 - a2 / 30.0 * (1.0 - a2 / 56.0)));
}

struct Options {
  std::string source;
  std::string folder;
  int columns = 4, rows = 1;
  int tileWidth = 3000, tileHeight = 2250;
  double overlap = 0.35;
  std::uint64_t seed = 1;
  double rotation = 1.5;  // degrees each way
  double scale = 0.03;    // each way
  bool plain = false;
};

bool ParsePair(const char* text, char separator, int* first, int* second) {
  char* end = nullptr;
  const long a = std::strtol(text, &end, 10);
  if (end == text || *end != separator) return false;
  const char* rest = end + 1;
  const long b = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0' || a < 1 || b < 1 || a > 100000 || b > 100000) return false;
  *first = static_cast<int>(a);
  *second = static_cast<int>(b);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--source" && hasValue) {
      options->source = argv[++i];
    } else if (arg == "-o" && hasValue) {
      options->folder = argv[++i];
    } else if (arg == "--grid" && hasValue) {
      if (!ParsePair(argv[++i], 'x', &options->columns, &options->rows)) return false;
    } else if (arg == "--tile" && hasValue) {
      if (!ParsePair(argv[++i], 'x', &options->tileWidth, &options->tileHeight)) return false;
    } else if (arg == "--overlap" && hasValue) {
      options->overlap = std::atof(argv[++i]);
      if (!(options->overlap > 0.05 && options->overlap < 0.9)) return false;
    } else if (arg == "--seed" && hasValue) {
      options->seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rotation" && hasValue) {
      options->rotation = std::atof(argv[++i]);
      if (!(options->rotation >= 0.0 && options->rotation <= 20.0)) return false;
    } else if (arg == "--scale" && hasValue) {
      options->scale = std::atof(argv[++i]);
      if (!(options->scale >= 0.0 && options->scale <= 0.2)) return false;
    } else if (arg == "--plain") {
      options->plain = true;
    } else {
      return false;
    }
  }
  return !options->folder.empty() && options->columns * options->rows >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: bench_make_tiles [--source PHOTO.png] [--grid COLSxROWS] [--tile WxH]\n"
                 "                        [--overlap FRACTION] [--seed N] [--rotation DEGREES]\n"
                 "                        [--scale FRACTION] [--plain] -o FOLDER\n");
    return 2;
  }
  Picture picture;
  if (!options.source.empty()) {
    if (!LoadPicture(options.source, &picture)) {
      std::fprintf(stderr, "bench_make_tiles: cannot read %s\n", options.source.c_str());
      return 1;
    }
  } else {
    MakeSyntheticPicture(options.seed, 3600, 2400, &picture);
  }

  // The scene: the tile grid with a margin for rotation and shifts, laid
  // over the middle of the enlarged picture.
  const double stepX = options.tileWidth * (1.0 - options.overlap);
  const double stepY = options.tileHeight * (1.0 - options.overlap);
  const double margin = 0.06 * std::max(options.tileWidth, options.tileHeight);
  const double sceneWidth = options.tileWidth + (options.columns - 1) * stepX + 2 * margin;
  const double sceneHeight = options.tileHeight + (options.rows - 1) * stepY + 2 * margin;
  const double enlarge = std::max(sceneWidth / picture.width, sceneHeight / picture.height);
  const double offsetX = (picture.width * enlarge - sceneWidth) / 2;
  const double offsetY = (picture.height * enlarge - sceneHeight) / 2;
  std::printf("picture %d x %d enlarged %.3f times; %d x %d tiles of %d x %d\n", picture.width,
              picture.height, enlarge, options.columns, options.rows, options.tileWidth,
              options.tileHeight);

  const std::string truthPath = options.folder + "/truth.txt";
  std::FILE* truth = std::fopen(truthPath.c_str(), "w");
  if (!truth) {
    std::fprintf(stderr, "bench_make_tiles: cannot write %s\n", truthPath.c_str());
    return 1;
  }
  if (options.source.empty()) {
    // The synthetic picture is kept beside the tiles, rounded to bytes.
    const std::string kept = options.folder + "/source.png";
    UniqueRaster raster(CreateRaster(picture.width, picture.height));
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        std::uint8_t* out = RasterPixel(raster.get(), y, x);
        for (int k = 0; k < 3; ++k)
          out[k] = static_cast<std::uint8_t>(std::clamp(std::floor(picture.At(k, x, y) + 0.5), 0.0, 255.0));
        out[3] = 0;
      }
    if (!SavePngRaster(kept, raster.get(), 300)) {
      std::fprintf(stderr, "bench_make_tiles: cannot write %s\n", kept.c_str());
      return 1;
    }
    std::fprintf(truth, "picture %s %d %d %.17g\n", kept.c_str(), picture.width, picture.height,
                 enlarge);
  } else {
    std::fprintf(truth, "picture %s %d %d %.17g\n", options.source.c_str(), picture.width,
                 picture.height, enlarge);
  }

  const double pi = 3.14159265358979323846;
  UniqueRaster tile(CreateRaster(options.tileWidth, options.tileHeight));
  int number = 0;
  for (int row = 0; row < options.rows; ++row)
    for (int column = 0; column < options.columns; ++column) {
      ++number;
      Generator g{options.seed * 1000003 + static_cast<std::uint64_t>(number)};
      const double centreX = margin + options.tileWidth / 2.0 + column * stepX + g.Between(-0.03, 0.03) * stepX;
      const double centreY = margin + options.tileHeight / 2.0 + row * stepY + g.Between(-0.03, 0.03) * stepY;
      const double degrees = g.Between(-options.rotation, options.rotation);
      const double scale = g.Between(1.0 - options.scale, 1.0 + options.scale);
      double gain = g.Between(0.88, 1.12);
      double vignetting = g.Between(0.05, 0.15);
      double cast[3];
      for (double& c : cast) c = gain * g.Between(0.98, 1.02);
      if (options.plain) {
        gain = 1.0;
        vignetting = 0.0;
        for (double& c : cast) c = 1.0;
      }
      double sine = 0.0, cosine = 1.0;
      SmallAngleSinCos(degrees * pi / 180.0, &sine, &cosine);
      // Tile offset -> scene -> picture: the scene point divided by the enlargement.
      const double a = scale * cosine / enlarge, b = -scale * sine / enlarge;
      const double c = scale * sine / enlarge, d = scale * cosine / enlarge;
      const double halfW = options.tileWidth / 2.0, halfH = options.tileHeight / 2.0;
      // Tile pixel (x, y) samples picture point P(x, y) below, which is
      // scene point (P + 0.5) * enlarge - 0.5.
      {
        const double A = a * enlarge, B = b * enlarge, D = c * enlarge, E = d * enlarge;
        const double C = centreX + offsetX + A * (0.5 - halfW) + B * (0.5 - halfH) - 0.5;
        const double F = centreY + offsetY + D * (0.5 - halfW) + E * (0.5 - halfH) - 0.5;
        std::fprintf(truth, "tile %02d.png %.17g %.17g %.17g %.17g %.17g %.17g\n", number, A, B, C, D,
                     E, F);
      }
      const double cornerSquared = halfW * halfW + halfH * halfH;
      for (int y = 0; y < options.tileHeight; ++y) {
        const double oy = y + 0.5 - halfH;
        for (int x = 0; x < options.tileWidth; ++x) {
          const double ox = x + 0.5 - halfW;
          const double px = (centreX + offsetX) / enlarge + a * ox + b * oy - 0.5;
          const double py = (centreY + offsetY) / enlarge + c * ox + d * oy - 0.5;
          const double shade = 1.0 - vignetting * (ox * ox + oy * oy) / cornerSquared;
          std::uint8_t* out = RasterPixel(tile.get(), y, x);
          for (int k = 0; k < 3; ++k) {
            const double noise = (g.Uniform() + g.Uniform() + g.Uniform() - 1.5) * 2.0;
            const double value = SampleBicubic(picture, k, px, py) * cast[k] * shade + noise;
            out[k] = static_cast<std::uint8_t>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
          }
          out[3] = 0;
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "/%02d.png", number);
      const std::string path = options.folder + name;
      if (!SavePngRaster(path, tile.get(), 300)) {
        std::fprintf(stderr, "bench_make_tiles: cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s: centre %.1f, %.1f, rotation %.2f degrees, scale %.3f, gain %.3f\n",
                  name + 1, centreX, centreY, degrees, scale, gain);
    }
  std::fclose(truth);
  return 0;
}
