// Measures a mosaic of a tile set against the truth the tiles were cut from
// (bench_make_tiles writes it as truth.txt), for scripts/quality.sh.
//
//   bench_quality --truth FOLDER/truth.txt --mosaic MOSAIC.png
//                 [--placement PLACEMENT.txt [--order NAME,NAME,...]]
//                 [--layers LAYER.png,LAYER.png,...]
//
// The mosaic's own frame is arbitrary, so it is first fitted to the scene:
// features of both (on copies of about 2000 pixels) give a first similarity,
// then a grid of patches of the mosaic, each placed on the scene to a
// fraction of a pixel, gives the final one (a robust least-squares fit).
// Then, on one line of name=value fields:
//   psnr       of the mosaic's covered pixels (white counts as uncovered)
//              against the scene seen through the fitted similarity
//   misplaced  per cent of the textured grid patches that lie more than 2
//              scene pixels from where the fit puts them, or were not
//              found within 10 pixels of it; patches the number of them
//   apart_mean, apart_max
//              how far apart two neighbouring tiles put the same scene
//              points, in mosaic pixels: the mean over neighbours of their
//              mean distance, and the largest distance, measured by placing
//              patches of one tile's layer on the other's where both cover:
//              the stitcher's remapped layers (--layers, one picture per
//              tile in the truth's order on the mosaic's canvas), or the
//              tiles seen through a placement (--placement: inspect
//              placement's "box" and "map" lines; --order gives the tile
//              names in the order they were passed to the stitcher, by
//              default the truth's order)
//   exact_mean, exact_max
//              with a placement, the same distances computed from the
//              placement and the truth, without measuring
//   drift      with a placement: the largest distance between where the
//              mosaic puts a tile's centre and where the fit puts it
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tile_scene.h"
#include "features/extract_features.h"
#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "geometry/patch_alignment.h"
#include "geometry/similarity_adjustment.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "platform/worker_pool.h"

namespace {

// Spacing of the measuring grid on the mosaic, and of the sample points of
// neighbour distances, in pixels.
constexpr int kGridStep = 40;
constexpr int kNeighbourStep = 16;
// A patch this far from the fit is misplaced (scene pixels).
constexpr double kMisplaced = 2.0;
// Longer side of the copies the first fit is found on.
constexpr int kFitSide = 2000;
// Neighbours share at least this many sample points.
constexpr int kMinShared = 50;

struct Truth {
  std::string picture;
  double enlarge = 1.0;
  std::vector<std::string> names;
  std::vector<Similarity> tileToScene;
  std::vector<int> width, height;
};

bool ReadTruth(const std::string& path, Truth* truth) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "picture") {
      int w = 0, h = 0;
      words >> truth->picture >> w >> h >> truth->enlarge;
    } else if (kind == "tile") {
      std::string name;
      double a, b, c, d, e, f;
      words >> name >> a >> b >> c >> d >> e >> f;
      truth->names.push_back(name);
      truth->tileToScene.push_back(Similarity{a, b, c, f});
    }
  }
  return !truth->picture.empty() && truth->names.size() >= 2;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// The patches measured: the largest the job cuts.
constexpr int kPatchRadius = kMaxPatchRadius;
constexpr int kPatchSide = 2 * kPatchRadius + 1;
constexpr int kPatchSamples = kPatchSide * kPatchSide;

PatchView Whole(const std::uint8_t* patch, int cx, int cy) {
  return ViewOf(patch, cx, cy, kPatchRadius, 1 << 30, 1 << 30);
}

// Gray value ((blue + green + red) / 3, rounded) of a raster pixel, or -1
// outside the raster and for white, the colour of uncovered canvas.
int MosaicSample(const Raster* r, int x, int y) {
  if (x < 0 || y < 0 || x >= r->width || y >= r->height) return -1;
  const std::uint8_t* p = RasterPixel(r, y, x);
  if (p[0] == 255 && p[1] == 255 && p[2] == 255) return -1;
  return (p[0] + p[1] + p[2] + 1) / 3;
}

// False when a pixel of the patch is uncovered.
bool CutRasterPatch(const Raster* r, int cx, int cy, std::uint8_t* patch) {
  for (int v = 0; v < kPatchSide; ++v)
    for (int u = 0; u < kPatchSide; ++u) {
      const int value = MosaicSample(r, cx - kPatchRadius + u, cy - kPatchRadius + v);
      if (value < 0) return false;
      patch[v * kPatchSide + u] = static_cast<std::uint8_t>(value);
    }
  return true;
}

// The scene point (X, Y) as a bicubic sample of the picture.
double SceneSample(const Picture& picture, double enlarge, int c, double X, double Y) {
  return SampleBicubic(picture, c, (X + 0.5) / enlarge - 0.5, (Y + 0.5) / enlarge - 0.5);
}

bool InsidePicture(const Picture& picture, double enlarge, double X, double Y) {
  const double x = (X + 0.5) / enlarge - 0.5, y = (Y + 0.5) / enlarge - 0.5;
  return x >= 1.0 && y >= 1.0 && x <= picture.width - 2.0 && y <= picture.height - 2.0;
}

// False when the patch leaves the picture.
bool CutScenePatch(const Picture& picture, double enlarge, int cx, int cy, std::uint8_t* patch) {
  for (int v = 0; v < kPatchSide; ++v)
    for (int u = 0; u < kPatchSide; ++u) {
      const double X = cx - kPatchRadius + u, Y = cy - kPatchRadius + v;
      if (!InsidePicture(picture, enlarge, X, Y)) return false;
      double sum = 0.0;
      for (int c = 0; c < 3; ++c) sum += std::clamp(SceneSample(picture, enlarge, c, X, Y), 0.0, 255.0);
      patch[v * kPatchSide + u] = static_cast<std::uint8_t>(std::floor(sum / 3.0 + 0.5));
    }
  return true;
}

// Whether a patch has texture in every direction around its centre: the
// neighbourhood compared by the alignment varies and its gradients are not
// those of a straight edge.
bool Textured(const std::uint8_t* patch) {
  double sum = 0, squares = 0, gxx = 0, gxy = 0, gyy = 0;
  int n = 0;
  for (int v = -kTemplateRadius; v <= kTemplateRadius; ++v)
    for (int u = -kTemplateRadius; u <= kTemplateRadius; ++u) {
      const int x = kPatchRadius + u, y = kPatchRadius + v;
      const int s = patch[y * kPatchSide + x];
      const int l = patch[y * kPatchSide + x - 1], r = patch[y * kPatchSide + x + 1];
      const int t = patch[(y - 1) * kPatchSide + x], b = patch[(y + 1) * kPatchSide + x];
      sum += s;
      squares += static_cast<double>(s) * s;
      const double gx = 0.5 * (r - l), gy = 0.5 * (b - t);
      gxx += gx * gx;
      gxy += gx * gy;
      gyy += gy * gy;
      ++n;
    }
  const double variance = squares / n - (sum / n) * (sum / n);
  const double half = 0.5 * (gxx + gyy), spread = 0.5 * (gxx - gyy);
  const double weaker = (half - std::sqrt(spread * spread + gxy * gxy)) / n;
  return variance >= 11.0 && weaker >= 1.8;
}

// Gray samples of a copy of `size` x `size2` of a picture given by a sampler.
template <class Gray>
FeatureSet FeaturesOf(int width, int height, double step, Gray gray) {
  std::vector<float> samples(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) samples[static_cast<std::size_t>(y) * width + x] = gray(x * step, y * step);
  FeatureSet features = ExtractFeatures(samples.data(), width, height);
  for (int k = 0; k < features.count; ++k) {
    features.features[k].x = static_cast<float>(features.features[k].x * step);
    features.features[k].y = static_cast<float>(features.features[k].y * step);
  }
  return features;
}

// First fit of the mosaic to the scene, from features of copies of about
// kFitSide pixels.
bool FirstFit(const Raster* mosaic, const Picture& picture, double enlarge, Similarity* fit) {
  const double step = std::max(1.0, static_cast<double>(std::max(mosaic->width, mosaic->height)) / kFitSide);
  const int mw = static_cast<int>(mosaic->width / step), mh = static_cast<int>(mosaic->height / step);
  FeatureSet a = FeaturesOf(mw, mh, step, [&](double x, double y) {
    const std::uint8_t* p = RasterPixel(mosaic, static_cast<int>(y), static_cast<int>(x));
    return static_cast<float>((p[0] + p[1] + p[2]) / 3.0);
  });
  const double sceneW = picture.width * enlarge, sceneH = picture.height * enlarge;
  const int pw = static_cast<int>(sceneW / step), ph = static_cast<int>(sceneH / step);
  FeatureSet b = FeaturesOf(pw, ph, step, [&](double X, double Y) {
    const int x = std::clamp(static_cast<int>((X + 0.5) / enlarge), 0, picture.width - 1);
    const int y = std::clamp(static_cast<int>((Y + 0.5) / enlarge), 0, picture.height - 1);
    return static_cast<float>((picture.At(0, x, y) + picture.At(1, x, y) + picture.At(2, x, y)) / 3.0);
  });
  MatchPair* raw = nullptr;
  const int m = MatchFeatures(a.features.get(), b.features.get(), a.count, b.count, &raw);
  std::unique_ptr<MatchPair[]> pairs(raw);
  AffineTransform backward, forward;
  if (EstimateTransform(pairs.get(), m, &backward, &forward) <= 0) return false;
  *fit = SimilarityOf(forward);  // mosaic (first side) to scene (second side)
  return true;
}

struct GridPoint {
  double x, y;        // mosaic
  bool textured = false;
  bool found = false;
  double sx = 0, sy = 0;  // where it lies in the scene
};

// Places every textured grid patch of the mosaic on the scene, starting
// from `fit`.
void PlaceGrid(const Raster* mosaic, const Picture& picture, double enlarge, const Similarity& fit,
               std::vector<GridPoint>* grid) {
  ParallelFor(static_cast<std::int64_t>(grid->size()), 8, [&](std::int64_t first, std::int64_t end) {
    std::vector<std::uint8_t> own(kPatchSamples), scene(kPatchSamples);
    for (std::int64_t k = first; k < end; ++k) {
      GridPoint& g = (*grid)[static_cast<std::size_t>(k)];
      const int cx = static_cast<int>(g.x), cy = static_cast<int>(g.y);
      g.found = false;
      g.textured = CutRasterPatch(mosaic, cx, cy, own.data()) && Textured(own.data());
      if (!g.textured) continue;
      double X, Y;
      MapPoint(fit, g.x, g.y, &X, &Y);
      const int sx = static_cast<int>(std::floor(X + 0.5)), sy = static_cast<int>(std::floor(Y + 0.5));
      if (!CutScenePatch(picture, enlarge, sx, sy, scene.data())) continue;
      const PatchAlignment a = AlignPatch(Whole(scene.data(), sx, sy), Whole(own.data(), cx, cy), g.x,
                                          g.y, SimilarityLinear{fit.a, fit.b});
      g.found = a.found;
      g.sx = a.x;
      g.sy = a.y;
    }
  });
}

// Robust similarity from the grid's placed points: mosaic to scene.
bool FitGrid(const std::vector<GridPoint>& grid, double originX, double originY, Similarity* fit) {
  std::vector<PointMatch> matches;
  for (const GridPoint& g : grid)
    if (g.found) matches.push_back(PointMatch{0, 1, g.sx, g.sy, g.x, g.y, 1.0});
  if (matches.size() < 10) return false;
  const bool fixed[2] = {true, false};
  const double ox[2] = {0.0, originX}, oy[2] = {0.0, originY};
  Similarity maps[2] = {Similarity{1, 0, 0, 0}, *fit};
  if (!AdjustSimilarities(matches.data(), static_cast<int>(matches.size()), 2, fixed, ox, oy, 8, maps))
    return false;
  *fit = maps[1];
  return true;
}

double Psnr(const Raster* mosaic, const Picture& picture, double enlarge, const Similarity& fit) {
  const int stride = static_cast<long long>(mosaic->width) * mosaic->height > 40000000 ? 2 : 1;
  const int rows = (mosaic->height + stride - 1) / stride;
  std::vector<double> rowError(static_cast<std::size_t>(rows), 0.0);
  std::vector<long long> rowCount(static_cast<std::size_t>(rows), 0);
  ParallelFor(rows, 4, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t r = first; r < end; ++r) {
      const int y = static_cast<int>(r) * stride;
      for (int x = 0; x < mosaic->width; x += stride) {
        const std::uint8_t* p = RasterPixel(mosaic, y, x);
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;
        double X, Y;
        MapPoint(fit, x, y, &X, &Y);
        if (!InsidePicture(picture, enlarge, X, Y)) continue;
        for (int c = 0; c < 3; ++c) {
          const double truth = std::clamp(SceneSample(picture, enlarge, c, X, Y), 0.0, 255.0);
          const double d = p[c] - truth;
          rowError[static_cast<std::size_t>(r)] += d * d;
        }
        rowCount[static_cast<std::size_t>(r)] += 3;
      }
    }
  });
  double error = 0.0;
  long long count = 0;
  for (int r = 0; r < rows; ++r) {
    error += rowError[r];
    count += rowCount[r];
  }
  if (count == 0) return 0.0;
  return 10.0 * std::log10(255.0 * 255.0 / (error / count));
}

struct Placement {
  int minX = 0, minY = 0;
  std::vector<bool> placed;
  std::vector<Similarity> toMosaic;  // per picture, picture -> canvas pixels
};

bool ReadPlacement(const std::string& path, int pictures, Placement* out) {
  std::ifstream in(path);
  std::string line;
  bool box = false;
  out->placed.assign(static_cast<std::size_t>(pictures), false);
  out->toMosaic.assign(static_cast<std::size_t>(pictures), Similarity{1, 0, 0, 0});
  std::vector<AffineTransform> maps(static_cast<std::size_t>(pictures));
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "box") {
      int maxX, maxY;
      words >> out->minX >> maxX >> out->minY >> maxY;
      box = true;
    } else if (kind == "map") {
      int p;
      AffineTransform m;
      words >> p >> m.a >> m.b >> m.c >> m.d >> m.e >> m.f;
      if (p < 0 || p >= pictures) return false;
      out->placed[p] = true;
      Similarity s = InverseOf(SimilarityOf(m));
      s.c -= out->minX;
      s.f -= out->minY;
      out->toMosaic[p] = s;
    }
  }
  // The box comes before the maps; the offsets above used it.
  return box;
}

// Neighbour distances from a placement: for tiles t < u, scene points
// inside both on a grid; each tile puts the point at toMosaic(sceneToTile).
void PlacementApart(const Truth& truth, const std::vector<int>& pictureOfTile, const Placement& p,
                    double* mean, double* largest) {
  const int tiles = static_cast<int>(truth.names.size());
  double sumOfMeans = 0.0;
  int neighbours = 0;
  *largest = 0.0;
  for (int t = 0; t < tiles; ++t)
    for (int u = t + 1; u < tiles; ++u) {
      const int pt = pictureOfTile[t], pu = pictureOfTile[u];
      if (pt < 0 || pu < 0 || !p.placed[pt] || !p.placed[pu]) continue;
      const Similarity tToScene = truth.tileToScene[t];
      const Similarity sceneToU = InverseOf(truth.tileToScene[u]);
      double sum = 0.0;
      int shared = 0;
      for (int y = 0; y < truth.height[t]; y += kNeighbourStep)
        for (int x = 0; x < truth.width[t]; x += kNeighbourStep) {
          double X, Y, ux, uy;
          MapPoint(tToScene, x, y, &X, &Y);
          MapPoint(sceneToU, X, Y, &ux, &uy);
          if (ux < 0 || uy < 0 || ux > truth.width[u] - 1 || uy > truth.height[u] - 1) continue;
          double mtx, mty, mux, muy;
          MapPoint(p.toMosaic[pt], x, y, &mtx, &mty);
          MapPoint(p.toMosaic[pu], ux, uy, &mux, &muy);
          const double d = std::sqrt((mtx - mux) * (mtx - mux) + (mty - muy) * (mty - muy));
          sum += d;
          *largest = std::max(*largest, d);
          ++shared;
        }
      if (shared < kMinShared) continue;
      sumOfMeans += sum / shared;
      ++neighbours;
    }
  *mean = neighbours ? sumOfMeans / neighbours : 0.0;
}

// Distances between neighbours, pair by pair.
struct ApartTally {
  double sumOfMeans = 0.0;
  int neighbours = 0;
  double largest = 0.0;
  void Finish(double* mean, double* most) const {
    *mean = neighbours ? sumOfMeans / neighbours : 0.0;
    *most = largest;
  }
};

// Places, at every point, the second patch that cut(x, y, first, second)
// gives on the first, where cut gives both and the second is textured; the pair counts as
// neighbours when enough were found.
template <class Cut>
void MeasureApart(std::vector<GridPoint>* points, Cut cut, ApartTally* tally) {
  ParallelFor(static_cast<std::int64_t>(points->size()), 8, [&](std::int64_t first, std::int64_t end) {
    std::vector<std::uint8_t> pa(kPatchSamples), pb(kPatchSamples);
    for (std::int64_t k = first; k < end; ++k) {
      GridPoint& g = (*points)[static_cast<std::size_t>(k)];
      const int cx = static_cast<int>(g.x), cy = static_cast<int>(g.y);
      g.textured = cut(cx, cy, pa.data(), pb.data()) && Textured(pb.data());
      if (!g.textured) continue;
      const PatchAlignment r = AlignPatch(Whole(pa.data(), cx, cy), Whole(pb.data(), cx, cy), g.x, g.y,
                                          SimilarityLinear{1.0, 0.0});
      g.found = r.found;
      g.sx = r.x;
      g.sy = r.y;
    }
  });
  double sum = 0.0;
  int shared = 0;
  for (const GridPoint& g : *points) {
    if (!g.found) continue;
    const double d = std::sqrt((g.sx - g.x) * (g.sx - g.x) + (g.sy - g.y) * (g.sy - g.y));
    sum += d;
    tally->largest = std::max(tally->largest, d);
    ++shared;
  }
  if (shared < kMinShared / 4) return;
  tally->sumOfMeans += sum / shared;
  ++tally->neighbours;
}

// Gray patch of a tile seen through its placement: mosaic pixel (x, y) of
// the patch shows the tile at fromMosaic(x, y), sampled bilinearly. False
// when the patch leaves the tile.
bool CutPlacedPatch(const Raster* tile, const Similarity& fromMosaic, int cx, int cy,
                    std::uint8_t* patch) {
  for (int v = 0; v < kPatchSide; ++v)
    for (int u = 0; u < kPatchSide; ++u) {
      double x, y;
      MapPoint(fromMosaic, cx - kPatchRadius + u, cy - kPatchRadius + v, &x, &y);
      if (!(x >= 0.0 && y >= 0.0 && x < tile->width - 1 && y < tile->height - 1)) return false;
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      const double fx = x - ix, fy = y - iy;
      double sum = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double p00 = RasterPixel(tile, iy, ix)[c], p10 = RasterPixel(tile, iy, ix + 1)[c];
        const double p01 = RasterPixel(tile, iy + 1, ix)[c], p11 = RasterPixel(tile, iy + 1, ix + 1)[c];
        sum += (p00 + fx * (p10 - p00)) + fy * ((p01 + fx * (p11 - p01)) - (p00 + fx * (p10 - p00)));
      }
      patch[v * kPatchSide + u] = static_cast<std::uint8_t>(std::floor(sum / 3.0 + 0.5));
    }
  return true;
}

// The same distances measured as for a stitcher's layers: patches of the
// two tiles seen through their placements, placed on each other.
void PlacedApart(const Truth& truth, const std::string& folder, const std::vector<int>& pictureOfTile,
                 const Placement& p, double* mean, double* largest) {
  const int tiles = static_cast<int>(truth.names.size());
  std::vector<UniqueRaster> pictures(static_cast<std::size_t>(tiles));
  for (int t = 0; t < tiles; ++t) {
    std::int32_t dpi = 0;
    pictures[t].reset(LoadPngRaster(folder + truth.names[t], &dpi));
  }
  ApartTally tally;
  for (int t = 0; t < tiles; ++t)
    for (int u = t + 1; u < tiles; ++u) {
      const int pt = pictureOfTile[t], pu = pictureOfTile[u];
      if (pt < 0 || pu < 0 || !p.placed[pt] || !p.placed[pu] || !pictures[t] || !pictures[u]) continue;
      const Similarity fromT = InverseOf(p.toMosaic[pt]), fromU = InverseOf(p.toMosaic[pu]);
      // Mosaic points of a grid over tile t's box that tile u covers too.
      std::vector<GridPoint> points;
      double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
      for (const double x : {0.0, truth.width[t] - 1.0})
        for (const double y : {0.0, truth.height[t] - 1.0}) {
          double mx, my;
          MapPoint(p.toMosaic[pt], x, y, &mx, &my);
          x0 = std::min(x0, mx), x1 = std::max(x1, mx), y0 = std::min(y0, my), y1 = std::max(y1, my);
        }
      for (double my = y0; my <= y1; my += kNeighbourStep * 2)
        for (double mx = x0; mx <= x1; mx += kNeighbourStep * 2) {
          double tx, ty, ux, uy;
          MapPoint(fromT, mx, my, &tx, &ty);
          MapPoint(fromU, mx, my, &ux, &uy);
          const double m = kPatchRadius + 2;
          if (tx < m || ty < m || tx > truth.width[t] - 1 - m || ty > truth.height[t] - 1 - m) continue;
          if (ux < m || uy < m || ux > truth.width[u] - 1 - m || uy > truth.height[u] - 1 - m) continue;
          points.push_back(GridPoint{std::floor(mx), std::floor(my)});
        }
      MeasureApart(&points, [&](int cx, int cy, std::uint8_t* a, std::uint8_t* b) {
        return CutPlacedPatch(pictures[t].get(), fromT, cx, cy, a) &&
               CutPlacedPatch(pictures[u].get(), fromU, cx, cy, b);
      }, &tally);
    }
  tally.Finish(mean, largest);
}

// Neighbour distances from remapped layers: patches of layer t placed on
// layer u where both cover.
void LayersApart(const std::vector<UniqueRaster>& layers, double* mean, double* largest) {
  ApartTally tally;
  for (std::size_t t = 0; t < layers.size(); ++t)
    for (std::size_t u = t + 1; u < layers.size(); ++u) {
      const Raster* a = layers[t].get();
      const Raster* b = layers[u].get();
      std::vector<GridPoint> points;
      for (int y = kPatchRadius; y < std::min(a->height, b->height) - kPatchRadius; y += kNeighbourStep * 2)
        for (int x = kPatchRadius; x < std::min(a->width, b->width) - kPatchRadius; x += kNeighbourStep * 2)
          if (MosaicSample(a, x, y) >= 0 && MosaicSample(b, x, y) >= 0)
            points.push_back(GridPoint{static_cast<double>(x), static_cast<double>(y)});
      MeasureApart(&points, [&](int cx, int cy, std::uint8_t* pa, std::uint8_t* pb) {
        return CutRasterPatch(a, cx, cy, pa) && CutRasterPatch(b, cx, cy, pb);
      }, &tally);
    }
  tally.Finish(mean, largest);
}

int Usage() {
  std::fputs("usage: bench_quality --truth TRUTH.txt --mosaic MOSAIC.png\n"
             "                     [--placement PLACEMENT.txt [--order NAME,...]] [--layers PNG,...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string truthPath, mosaicPath, placementPath, order, layersList;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--truth") truthPath = argv[++i];
    else if (arg == "--mosaic") mosaicPath = argv[++i];
    else if (arg == "--placement") placementPath = argv[++i];
    else if (arg == "--order") order = argv[++i];
    else if (arg == "--layers") layersList = argv[++i];
    else return Usage();
  }
  if (truthPath.empty() || mosaicPath.empty()) return Usage();
  ScopedWorkerPool pool(JobThreadCount());

  Truth truth;
  if (!ReadTruth(truthPath, &truth)) {
    std::fprintf(stderr, "bench_quality: cannot read %s\n", truthPath.c_str());
    return 1;
  }
  Picture picture;
  if (!LoadPicture(truth.picture, &picture)) {
    std::fprintf(stderr, "bench_quality: cannot read %s\n", truth.picture.c_str());
    return 1;
  }
  const std::string folder = truthPath.substr(0, truthPath.find_last_of('/') + 1);
  for (const std::string& name : truth.names) {
    std::int32_t w = 0, h = 0, resolution = 0;
    UniqueRaster tile(LoadPngRaster(folder + name, &resolution));
    if (tile) {
      w = tile->width;
      h = tile->height;
    }
    truth.width.push_back(w);
    truth.height.push_back(h);
  }
  std::int32_t resolution = 0;
  UniqueRaster mosaic(LoadPngRaster(mosaicPath, &resolution));
  if (!mosaic) {
    std::fprintf(stderr, "bench_quality: cannot read %s\n", mosaicPath.c_str());
    return 1;
  }

  Similarity fit;
  if (!FirstFit(mosaic.get(), picture, truth.enlarge, &fit)) {
    std::fprintf(stderr, "bench_quality: the mosaic does not match the scene\n");
    return 1;
  }
  std::vector<GridPoint> grid;
  for (int y = kPatchRadius; y < mosaic->height - kPatchRadius; y += kGridStep)
    for (int x = kPatchRadius; x < mosaic->width - kPatchRadius; x += kGridStep)
      grid.push_back(GridPoint{static_cast<double>(x), static_cast<double>(y)});
  const double originX = 0.5 * mosaic->width, originY = 0.5 * mosaic->height;
  for (int round = 0; round < 3; ++round) {
    PlaceGrid(mosaic.get(), picture, truth.enlarge, fit, &grid);
    if (!FitGrid(grid, originX, originY, &fit)) {
      std::fprintf(stderr, "bench_quality: too few patches found on the scene\n");
      return 1;
    }
  }
  int textured = 0, misplaced = 0;
  for (const GridPoint& g : grid) {
    if (!g.textured) continue;
    ++textured;
    double X, Y;
    MapPoint(fit, g.x, g.y, &X, &Y);
    if (!g.found || (g.sx - X) * (g.sx - X) + (g.sy - Y) * (g.sy - Y) > kMisplaced * kMisplaced)
      ++misplaced;
  }
  std::printf("psnr=%.2f misplaced=%.1f patches=%d", Psnr(mosaic.get(), picture, truth.enlarge, fit),
              textured ? 100.0 * misplaced / textured : 0.0, textured);

  if (!placementPath.empty()) {
    const int tiles = static_cast<int>(truth.names.size());
    std::vector<std::string> names = order.empty() ? truth.names : SplitList(order);
    // The stitcher numbers its pictures from the last one it was given.
    std::vector<int> pictureOfTile(static_cast<std::size_t>(tiles), -1);
    for (std::size_t k = 0; k < names.size(); ++k)
      for (int t = 0; t < tiles; ++t)
        if (truth.names[t] == names[k]) pictureOfTile[t] = static_cast<int>(names.size() - 1 - k);
    Placement placement;
    if (!ReadPlacement(placementPath, static_cast<int>(names.size()), &placement)) {
      std::fprintf(stderr, "\nbench_quality: cannot read %s\n", placementPath.c_str());
      return 1;
    }
    double mean = 0.0, largest = 0.0, exactMean = 0.0, exactLargest = 0.0;
    PlacementApart(truth, pictureOfTile, placement, &exactMean, &exactLargest);
    PlacedApart(truth, folder, pictureOfTile, placement, &mean, &largest);
    // Drift: each tile's centre where the mosaic puts it against where the
    // fit of the whole mosaic puts it.
    const Similarity sceneToMosaic = InverseOf(fit);
    double drift = 0.0;
    for (int t = 0; t < tiles; ++t) {
      const int p = pictureOfTile[t];
      if (p < 0 || !placement.placed[p]) continue;
      const double cx = 0.5 * (truth.width[t] - 1), cy = 0.5 * (truth.height[t] - 1);
      double mx, my, X, Y, fx, fy;
      MapPoint(placement.toMosaic[p], cx, cy, &mx, &my);
      MapPoint(truth.tileToScene[t], cx, cy, &X, &Y);
      MapPoint(sceneToMosaic, X, Y, &fx, &fy);
      drift = std::max(drift, std::sqrt((mx - fx) * (mx - fx) + (my - fy) * (my - fy)));
    }
    std::printf(" apart_mean=%.3f apart_max=%.3f exact_mean=%.3f exact_max=%.3f drift=%.2f", mean,
                largest, exactMean, exactLargest, drift);
  } else if (!layersList.empty()) {
    std::vector<UniqueRaster> layers;
    for (const std::string& path : SplitList(layersList)) {
      std::int32_t dpi = 0;
      layers.emplace_back(LoadPngRaster(path, &dpi));
      if (!layers.back()) {
        std::fprintf(stderr, "\nbench_quality: cannot read %s\n", path.c_str());
        return 1;
      }
    }
    double mean = 0.0, largest = 0.0;
    LayersApart(layers, &mean, &largest);
    std::printf(" apart_mean=%.3f apart_max=%.3f", mean, largest);
  }
  std::printf("\n");
  return 0;
}
