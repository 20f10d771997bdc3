// Difference-of-Gaussian keypoints: local extrema of the DoG stack of every
// octave, refined to sub-sample position and level by a quadratic fit, kept
// when their contrast is high enough and they do not lie on an edge.
// Private to this folder and its tests.
#pragma once

#include <cstddef>
#include <vector>

struct ScaleSpace;

// Eight four-byte fields. While a candidate waits for refinement only the
// three index fields are meaningful.
struct InterestPoint {
  int row;               // integer row in the octave, after refinement steps
  int column;            // integer column in the octave
  int level;             // integer level s of the extremum
  float rowPosition;     // refined row in input pixels: (row + dy) * 2^o
  float columnPosition;  // refined column in input pixels: (column + dx) * 2^o
  float refinedLevel;    // s + ds
  float scale;           // baseSigma * 2^(o + (s + ds) / S), in input pixels
  int octave;            // octave index o
};

static_assert(sizeof(InterestPoint) == 32, "InterestPoint is eight four-byte values");

// The interest points of every octave, by octave, then level, row and
// column of the candidate. Thresholds are absolute on the scale of the gray
// values (the system passes 0.05 and 10). The DoG images of each octave are
// formed in the scratch buffer of the scale space, which they overwrite; the
// levels and the gradient field are left alone.
std::vector<InterestPoint> DetectInterestPoints(ScaleSpace* space, double contrastThreshold,
                                                double edgeRatio);

// --- The per-octave steps, usable on hand-built stacks ---------------------

// The DoG images of one octave: D_s for s = firstLevel .. lastLevel - 1, each
// width x height row-major, D_s starting at (s - firstLevel) * width * height.
struct DogStack {
  const float* images;
  int width;
  int height;
  int firstLevel;
  int lastLevel;
};

inline float DogAt(const DogStack& dog, int x, int y, int s) {
  return dog.images[(static_cast<std::size_t>(s - dog.firstLevel) * dog.height + y) * dog.width + x];
}

// Everything refinement needs besides the DoG images.
struct RefinementParameters {
  int octave;
  int levelsPerOctave;
  float baseSigma;
  double contrastThreshold;
  double edgeRatio;
};

// Appends the candidates of one octave (levels firstLevel + 1 .. lastLevel - 2,
// rows, then columns, interior samples only) to *points, in scan order; only
// their index fields are set.
void FindDogExtrema(const DogStack& dog, double contrastThreshold, std::vector<InterestPoint>* points);

// Refines one candidate in place. Returns false when it is to be dropped.
bool RefineInterestPoint(const DogStack& dog, const RefinementParameters& parameters,
                         InterestPoint* point);

// Refines the candidates points[first ..] in list order, compacts the
// survivors in place and cuts the list after the last of them.
void RefineCandidates(const DogStack& dog, const RefinementParameters& parameters,
                      std::vector<InterestPoint>* points, std::size_t first);
