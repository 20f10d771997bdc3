// Tone figures of scripts/quality.sh: gain-varied tiles cut from one photo,
// and what a mosaic shows of exposure differences.
//
//   bench_tone tiles --source PHOTO.png --gains G1,G2,... [--tile WxH]
//                    [--step PIXELS] [--drop PIXELS] [--vignetting V] -o FOLDER
//     A row of tiles of the photo, tile k at column k * step and row
//     (k odd) * drop, its pixels times its gain (and, with V > 0, times
//     1 - V * r^2, r the distance from its centre over the half diagonal),
//     rounded and clamped: FOLDER/01.png, 02.png, ..., and FOLDER/truth.png,
//     the photo over the whole row at gain 1.
//
//   bench_tone measure MOSAIC.png [--truth TRUTH.png]
//     sky_step: the steepest change of the gray, blurred (twice a box of
//     radius 8), over 10 pixels across or down where every pixel 24 pixels
//     around is sky (blue at least 60, 1.6 times red and green + 20); its
//     99.9th percentile beside it. With --truth:
//     the mosaic registered onto the truth (features and a similarity, then
//     a least-squares refinement on the gray values), the PSNR of its
//     colours against the truth over the truth's pixels that it covers, and
//     sky_excess: the steepest 10-pixel change of the blurred gray of the
//     mosaic minus that of the truth, over the truth's sky (the tone bands
//     the mosaic adds to the scene's own changes).
//     Uncovered mosaic pixels are those of pure white.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "features/extract_features.h"
#include "geometry/affine_transform.h"
#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/working_picture.h"

namespace {

UniqueRaster Load(const std::string& path) {
  std::int32_t resolution = 0;
  UniqueRaster raster(LoadPngRaster(path, &resolution));
  if (!raster) std::fprintf(stderr, "bench_tone: cannot read %s\n", path.c_str());
  return raster;
}

bool Covered(const std::uint8_t* p) { return !(p[0] == 255 && p[1] == 255 && p[2] == 255); }

// ---- tiles ----------------------------------------------------------------

int MakeTiles(int argc, char** argv) {
  std::string source, folder;
  std::vector<double> gains;
  int tileW = 1000, tileH = 750, step = 666, drop = 0;
  double vignetting = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--source" && more) {
      source = argv[++i];
    } else if (arg == "-o" && more) {
      folder = argv[++i];
    } else if (arg == "--gains" && more) {
      for (char* p = argv[++i]; *p;) {
        gains.push_back(std::strtod(p, &p));
        if (*p == ',') ++p;
        else if (*p) return 2;
      }
    } else if (arg == "--tile" && more) {
      if (std::sscanf(argv[++i], "%dx%d", &tileW, &tileH) != 2) return 2;
    } else if (arg == "--step" && more) {
      step = std::atoi(argv[++i]);
    } else if (arg == "--drop" && more) {
      drop = std::atoi(argv[++i]);
    } else if (arg == "--vignetting" && more) {
      vignetting = std::atof(argv[++i]);
    } else {
      return 2;
    }
  }
  if (source.empty() || folder.empty() || gains.empty()) return 2;
  UniqueRaster photo = Load(source);
  if (!photo) return 1;
  const int n = static_cast<int>(gains.size());
  const int totalW = (n - 1) * step + tileW, totalH = tileH + drop;
  if (totalW > photo->width || totalH > photo->height) {
    std::fprintf(stderr, "bench_tone: the row needs %d x %d pixels of the photo\n", totalW, totalH);
    return 1;
  }
  const double halfDiagonal2 = (tileW * tileW + tileH * tileH) / 4.0;
  for (int k = 0; k < n; ++k) {
    UniqueRaster tile(CreateRaster(tileW, tileH));
    const int x0 = k * step, y0 = (k % 2) * drop;
    for (int y = 0; y < tileH; ++y) {
      for (int x = 0; x < tileW; ++x) {
        const double dx = x - (tileW - 1) / 2.0, dy = y - (tileH - 1) / 2.0;
        const double shade = 1.0 - vignetting * (dx * dx + dy * dy) / halfDiagonal2;
        const std::uint8_t* s = RasterPixel(photo.get(), y0 + y, x0 + x);
        std::uint8_t* d = RasterPixel(tile.get(), y, x);
        for (int c = 0; c < 3; ++c) {
          const double v = std::floor(s[c] * gains[k] * shade + 0.5);
          d[c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        d[3] = 0;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%02d.png", k + 1);
    if (!SavePngRaster(folder + name, tile.get(), 200)) return 1;
  }
  UniqueRaster truth(CreateRaster(totalW, totalH));
  for (int y = 0; y < totalH; ++y)
    std::memcpy(RasterPixel(truth.get(), y, 0), RasterPixel(photo.get(), y, 0),
                static_cast<std::size_t>(totalW) * 4);
  return SavePngRaster(folder + "/truth.png", truth.get(), 200) ? 0 : 1;
}

// ---- measure ----------------------------------------------------------------

// Plane of floats.
struct Plane {
  int w = 0, h = 0;
  std::vector<float> v;
  float& at(int x, int y) { return v[static_cast<std::size_t>(y) * w + x]; }
  float at(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
};

// Box blur of radius r, twice (close to a Gaussian of sigma r), borders
// clamped.
void Blur(Plane* p, int r) {
  std::vector<float> tmp(p->v.size());
  for (int pass = 0; pass < 4; ++pass) {
    const bool across = pass % 2 == 0;
    for (int y = 0; y < p->h; ++y)
      for (int x = 0; x < p->w; ++x) {
        double sum = 0;
        for (int k = -r; k <= r; ++k) {
          const int xx = across ? std::min(std::max(x + k, 0), p->w - 1) : x;
          const int yy = across ? y : std::min(std::max(y + k, 0), p->h - 1);
          sum += p->at(xx, yy);
        }
        tmp[static_cast<std::size_t>(y) * p->w + x] = static_cast<float>(sum / (2 * r + 1));
      }
    p->v.swap(tmp);
  }
}

Plane Channel(const Raster* image, int c) {
  Plane p{image->width, image->height, std::vector<float>(static_cast<std::size_t>(image->width) * image->height)};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) p.at(x, y) = RasterPixel(image, y, x)[c];
  return p;
}

// The blur, span and margin of the sky measures.
constexpr int kSkyBlur = 8, kSkySpan = 10, kSkyMargin = 24;

// Sky of a picture: covered, and blue well above red and green.
bool IsSky(const std::uint8_t* p) {
  return Covered(p) && p[0] >= 60 && 5 * p[0] >= 8 * p[2] && p[0] >= p[1] + 20;
}

// Steepest 10-pixel change of the blurred gray over the sky, and its 99.9th
// percentile.
void SkyStep(const Raster* image) {
  const int radius = kSkyBlur, span = kSkySpan, margin = kSkyMargin;
  Plane blue = Channel(image, 0), green = Channel(image, 1), red = Channel(image, 2);
  Blur(&blue, radius);
  Blur(&green, radius);
  Blur(&red, radius);
  const int w = image->width, h = image->height;
  // Sky: covered, and blue well above red and green.
  std::vector<int> sky(static_cast<std::size_t>(w + 1) * (h + 1), 0);  // summed table
  auto table = [&](int x, int y) -> int& { return sky[static_cast<std::size_t>(y) * (w + 1) + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool isSky = IsSky(RasterPixel(image, y, x));
      table(x + 1, y + 1) = table(x, y + 1) + table(x + 1, y) - table(x, y) + (isSky ? 1 : 0);
    }
  auto allSky = [&](int x, int y) {
    const int x0 = x - margin, y0 = y - margin, x1 = x + margin + 1, y1 = y + margin + 1;
    if (x0 < 0 || y0 < 0 || x1 > w || y1 > h) return false;
    return table(x1, y1) - table(x0, y1) - table(x1, y0) + table(x0, y0) == (2 * margin + 1) * (2 * margin + 1);
  };
  std::vector<float> steps;
  std::size_t skyPixels = 0;
  float steepest = -1;
  int atX = 0, atY = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!allSky(x, y)) continue;
      ++skyPixels;
      const float g = (blue.at(x, y) + green.at(x, y) + red.at(x, y)) / 3;
      auto add = [&](int xx, int yy) {
        const float d = std::fabs((blue.at(xx, yy) + green.at(xx, yy) + red.at(xx, yy)) / 3 - g);
        steps.push_back(d);
        if (d > steepest) {
          steepest = d;
          atX = x;
          atY = y;
        }
      };
      if (x + span < w && allSky(x + span, y)) add(x + span, y);
      if (y + span < h && allSky(x, y + span)) add(x, y + span);
    }
  if (steps.empty()) {
    std::printf("sky_step none sky_pixels 0\n");
    return;
  }
  std::sort(steps.begin(), steps.end());
  std::printf("sky_step %.2f p999 %.2f sky_pixels %zu at %d,%d\n", steps.back(),
              steps[static_cast<std::size_t>(0.999 * (steps.size() - 1))], skyPixels, atX, atY);
}

// The steepest 10-pixel change of the blurred difference mosaic - truth
// over the truth's sky where the mosaic covers: the tone bands the mosaic
// adds, without the scene's own changes or a common offset.
void ToneExcess(const Raster* truth, Plane* mosaicGray, Plane* truthGray,
                const std::vector<std::uint8_t>& covered) {
  const int w = truth->width, h = truth->height;
  Blur(mosaicGray, kSkyBlur);
  Blur(truthGray, kSkyBlur);
  std::vector<int> table(static_cast<std::size_t>(w + 1) * (h + 1), 0);
  auto t = [&](int x, int y) -> int& { return table[static_cast<std::size_t>(y) * (w + 1) + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      t(x + 1, y + 1) = t(x, y + 1) + t(x + 1, y) - t(x, y) +
                        (covered[static_cast<std::size_t>(y) * w + x] && IsSky(RasterPixel(truth, y, x)) ? 1 : 0);
  const int m = kSkyMargin;
  auto inside = [&](int x, int y) {
    if (x - m < 0 || y - m < 0 || x + m + 1 > w || y + m + 1 > h) return false;
    return t(x + m + 1, y + m + 1) - t(x - m, y + m + 1) - t(x + m + 1, y - m) + t(x - m, y - m) ==
           (2 * m + 1) * (2 * m + 1);
  };
  float steepest = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(x, y)) continue;
      const float d = mosaicGray->at(x, y) - truthGray->at(x, y);
      if (x + kSkySpan < w && inside(x + kSkySpan, y))
        steepest = std::max(steepest, std::fabs(mosaicGray->at(x + kSkySpan, y) - truthGray->at(x + kSkySpan, y) - d));
      if (y + kSkySpan < h && inside(x, y + kSkySpan))
        steepest = std::max(steepest, std::fabs(mosaicGray->at(x, y + kSkySpan) - truthGray->at(x, y + kSkySpan) - d));
    }
  std::printf("sky_excess %.2f\n", steepest);
}

// Features of a picture at full-size positions.
FeatureSet FeaturesOf(const std::string& path) {
  WorkingPicture picture;
  std::int32_t resolution = 0;
  if (!PrepareWorkingPicture(path, &picture, &resolution) || !picture.gray) return FeatureSet();
  FeatureSet features = ExtractFeatures(picture.gray.get(), picture.size.width, picture.size.height);
  FeaturesToFullSize(picture.size.scale, &features);
  return features;
}

// Bilinear sample of channel c at (x, y); false outside or uncovered.
bool Sample(const Raster* image, double x, double y, double out[3]) {
  if (!(x >= 0 && y >= 0 && x < image->width - 1 && y < image->height - 1)) return false;
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const double fx = x - x0, fy = y - y0;
  const std::uint8_t* p[4] = {RasterPixel(image, y0, x0), RasterPixel(image, y0, x0 + 1),
                              RasterPixel(image, y0 + 1, x0), RasterPixel(image, y0 + 1, x0 + 1)};
  for (const std::uint8_t* q : p)
    if (!Covered(q)) return false;
  for (int c = 0; c < 3; ++c)
    out[c] = (1 - fy) * ((1 - fx) * p[0][c] + fx * p[1][c]) + fy * ((1 - fx) * p[2][c] + fx * p[3][c]);
  return true;
}

// The similarity (a, b, c, f: x' = a x - b y + c, y' = b x + a y + f) from
// truth to mosaic refined by Gauss-Newton on the gray values of textured
// truth pixels.
void Refine(const Raster* truth, const Raster* mosaic, double s[4]) {
  const int w = truth->width, h = truth->height;
  auto gray = [](const double v[3]) { return (v[0] + v[1] + v[2]) / 3; };
  for (int iteration = 0; iteration < 12; ++iteration) {
    double jtj[4][4] = {}, jtr[4] = {};
    for (int y = 2; y < h - 2; y += 2)
      for (int x = 2; x < w - 2; x += 2) {
        const std::uint8_t* t = RasterPixel(truth, y, x);
        const std::uint8_t* tr = RasterPixel(truth, y, x + 1);
        const std::uint8_t* td = RasterPixel(truth, y + 1, x);
        const double gt = (t[0] + t[1] + t[2]) / 3.0;
        const double tx = (tr[0] + tr[1] + tr[2]) / 3.0 - gt, ty = (td[0] + td[1] + td[2]) / 3.0 - gt;
        if (tx * tx + ty * ty < 25) continue;  // textured pixels only
        const double mx = s[0] * x - s[1] * y + s[2], my = s[1] * x + s[0] * y + s[3];
        double v[3], vx[3], vy[3];
        if (!Sample(mosaic, mx, my, v) || !Sample(mosaic, mx + 1, my, vx) || !Sample(mosaic, mx, my + 1, vy))
          continue;
        const double g = gray(v), gx = gray(vx) - g, gy = gray(vy) - g;
        const double r = g - gt;
        const double j[4] = {gx * x + gy * y, -gx * y + gy * x, gx, gy};
        for (int a = 0; a < 4; ++a) {
          jtr[a] += j[a] * r;
          for (int b = 0; b < 4; ++b) jtj[a][b] += j[a] * j[b];
        }
      }
    // Solve jtj d = -jtr (4 x 4, elimination with partial pivoting).
    double m[4][5];
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) m[a][b] = jtj[a][b];
      m[a][4] = -jtr[a];
    }
    for (int k = 0; k < 4; ++k) {
      int pivot = k;
      for (int a = k + 1; a < 4; ++a)
        if (std::fabs(m[a][k]) > std::fabs(m[pivot][k])) pivot = a;
      for (int b = 0; b < 5; ++b) std::swap(m[k][b], m[pivot][b]);
      if (m[k][k] == 0) return;
      for (int a = k + 1; a < 4; ++a) {
        const double f = m[a][k] / m[k][k];
        for (int b = k; b < 5; ++b) m[a][b] -= f * m[k][b];
      }
    }
    double d[4];
    for (int k = 3; k >= 0; --k) {
      double sum = m[k][4];
      for (int b = k + 1; b < 4; ++b) sum -= m[k][b] * d[b];
      d[k] = sum / m[k][k];
    }
    for (int k = 0; k < 4; ++k) s[k] += d[k];
  }
}

void Psnr(const std::string& mosaicPath, const std::string& truthPath, const Raster* mosaic) {
  UniqueRaster truth = Load(truthPath);
  if (!truth) return;
  const FeatureSet a = FeaturesOf(truthPath), b = FeaturesOf(mosaicPath);
  MatchPair* raw = nullptr;
  const int m = MatchFeatures(a.features.get(), b.features.get(), a.count, b.count, &raw);
  std::unique_ptr<MatchPair[]> pairs(raw);
  AffineTransform truthToMosaic{}, mosaicToTruth{};
  // The backward estimate maps the second side (the mosaic) into the
  // first (the truth); the forward one the truth into the mosaic.
  const int inliers = EstimateTransform(pairs.get(), m, &mosaicToTruth, &truthToMosaic);
  if (inliers <= 8) {
    std::printf("psnr none (the mosaic does not match the truth)\n");
    return;
  }
  double s[4] = {truthToMosaic.a, truthToMosaic.d, truthToMosaic.c, truthToMosaic.f};
  Refine(truth.get(), mosaic, s);
  double sum = 0;
  std::size_t count = 0;
  const int w = truth->width, h = truth->height;
  // The gray of the mosaic and of the truth on the truth's pixels (the
  // truth's own where the mosaic does not cover), for the tone excess.
  Plane mosaicGray{w, h, std::vector<float>(static_cast<std::size_t>(w) * h)};
  Plane truthGray = mosaicGray;
  std::vector<std::uint8_t> covered(static_cast<std::size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* t = RasterPixel(truth.get(), y, x);
      truthGray.at(x, y) = mosaicGray.at(x, y) = (t[0] + t[1] + t[2]) / 3.0f;
      double v[3];
      if (!Sample(mosaic, s[0] * x - s[1] * y + s[2], s[1] * x + s[0] * y + s[3], v)) continue;
      for (int c = 0; c < 3; ++c) sum += (v[c] - t[c]) * (v[c] - t[c]);
      ++count;
      mosaicGray.at(x, y) = static_cast<float>((v[0] + v[1] + v[2]) / 3);
      covered[static_cast<std::size_t>(y) * w + x] = 1;
    }
  ToneExcess(truth.get(), &mosaicGray, &truthGray, covered);
  const double mse = sum / (3.0 * std::max<std::size_t>(count, 1));
  std::printf("psnr %.2f covered %.3f scale %.5f turn %.5f\n", 10 * std::log10(255.0 * 255.0 / mse),
              static_cast<double>(count) / (static_cast<double>(truth->width) * truth->height),
              std::sqrt(s[0] * s[0] + s[1] * s[1]), std::atan2(s[1], s[0]) * 180 / 3.14159265358979);
}

int Measure(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string path = argv[2];
  std::string truth;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--truth") == 0 && i + 1 < argc) truth = argv[++i];
    else return 2;
  }
  UniqueRaster mosaic = Load(path);
  if (!mosaic) return 1;
  SkyStep(mosaic.get());
  if (!truth.empty()) Psnr(path, truth, mosaic.get());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 2;
  if (argc >= 2 && std::strcmp(argv[1], "tiles") == 0) status = MakeTiles(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "measure") == 0) status = Measure(argc, argv);
  if (status == 2) {
    std::fprintf(stderr,
                 "usage: bench_tone tiles --source PHOTO.png --gains G1,G2,... [--tile WxH] [--step N]\n"
                 "                        [--drop N] [--vignetting V] -o FOLDER\n"
                 "       bench_tone measure MOSAIC.png [--truth TRUTH.png]\n");
  }
  return status;
}
