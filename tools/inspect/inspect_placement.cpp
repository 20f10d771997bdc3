// inspect placement IMAGE IMAGE... [--refine] [--crop] [-o MOSAIC.png]
//
// Runs the whole stitching job on the pictures (the last path is picture 0,
// as a script call hands them over) and prints where it placed each one:
// the reference, the mosaic box, and per picture its rotation, scale and
// map from mosaic coordinates into it. With --refine, also what the
// refinement did: per registered pair its inliers, how many were placed to
// a fraction of a pixel, and how far apart the two pictures put those
// points before and after the adjustment; per picture its rotation before
// and after. The lines starting with "map" and "box" are for scripts:
//   box MINX MAXX MINY MAXY        canvas pixel (x, y) is mosaic point (x + MINX, y + MINY)
//   map PICTURE A B C D E F        mosaic (x, y) -> picture (A x + B y + C, D x + E y + F)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "geometry/similarity_adjustment.h"
#include "pipeline/stitch_job.h"
#include "tools/inspect/inspect.h"

namespace {

bool KeepGoing(void*, int) { return true; }

void Usage() {
  std::fputs("usage: inspect placement IMAGE IMAGE... [--refine] [--crop] [-o MOSAIC.png]\n", stderr);
}

// Rotation (degrees, counter-clockwise on screen) and scale of a picture's
// map into the mosaic, the inverse of its map from the mosaic.
void RotationAndScale(const AffineTransform& mosaicToImage, double* degrees, double* scale) {
  const Similarity toMosaic = InverseOf(SimilarityOf(mosaicToImage));
  *degrees = std::atan2(toMosaic.b, toMosaic.a) * 180.0 / 3.14159265358979323846;
  *scale = std::sqrt(toMosaic.a * toMosaic.a + toMosaic.b * toMosaic.b);
}

}  // namespace

int InspectPlacement(int argc, char** argv) {
  std::vector<std::string> images;
  std::string mosaic = "placement.png";
  JobOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      mosaic = argv[++i];
    } else if (std::strcmp(argv[i], "--crop") == 0) {
      options.autoCrop = true;
    } else if (std::strcmp(argv[i], "--refine") == 0) {
      options.refine = true;
    } else if (argv[i][0] == '-') {
      Usage();
      return 2;
    } else {
      images.push_back(argv[i]);
    }
  }
  if (images.size() < 2) {
    Usage();
    return 2;
  }
  SourceList sources(images.rbegin(), images.rend());
  PlacementReport report;
  options.placementReport = &report;
  const JobResult result = StitchJob(JobProgress{&KeepGoing, nullptr}, mosaic, sources, options);
  if (report.reference < 0) {
    std::fprintf(stderr, "inspect: the job ended with %d before placing the pictures\n",
                 static_cast<int>(result));
    return 1;
  }
  std::printf("reference: picture %d\n", report.reference);
  std::printf("box %d %d %d %d\n", report.minX, report.maxX, report.minY, report.maxY);
  const int n = static_cast<int>(report.mosaicToImage.size());
  for (int p = 0; p < n; ++p) {
    if (report.placementState[p] <= 0) {
      std::printf("picture %d: not placed\n", p);
      continue;
    }
    const AffineTransform& m = report.mosaicToImage[p];
    double degrees = 0.0, scale = 0.0;
    RotationAndScale(m, &degrees, &scale);
    std::printf("picture %d: rotation %.4f degrees, scale %.6f\n", p, degrees, scale);
    std::printf("map %d %.9g %.9g %.9g %.9g %.9g %.9g\n", p, m.a, m.b, m.c, m.d, m.e, m.f);
  }
  if (report.refined) {
    const RefinementReport& r = report.refinement;
    std::printf("refinement:\n");
    for (const PairRefinement& pair : r.pairs) {
      std::printf("pair %d-%d: %d inliers, %d refined; apart %.3f px rms (%.3f largest) before, "
                  "%.3f px rms (%.3f largest) after\n",
                  pair.first, pair.second, pair.inliers, pair.refined, pair.rmsBefore,
                  pair.maxBefore, pair.rmsAfter, pair.maxAfter);
    }
    for (int p = 0; p < n; ++p) {
      if (report.placementState[p] <= 0) continue;
      double before = 0.0, after = 0.0, scaleBefore = 0.0, scaleAfter = 0.0;
      RotationAndScale(r.mosaicToImageBefore[p], &before, &scaleBefore);
      RotationAndScale(r.mosaicToImageAfter[p], &after, &scaleAfter);
      std::printf("picture %d: %s; rotation %.4f -> %.4f degrees, scale %.6f -> %.6f\n", p,
                  p == report.reference ? "reference" : r.adjusted[p] ? "adjusted" : "kept",
                  before, after, scaleBefore, scaleAfter);
    }
  }
  if (result != JobResult::Success) {
    std::fprintf(stderr, "inspect: the job ended with %d\n", static_cast<int>(result));
    return 1;
  }
  std::printf("%s\n", mosaic.c_str());
  return 0;
}
