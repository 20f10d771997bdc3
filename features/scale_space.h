// Gaussian scale space of one gray image: octaves of progressively blurred
// copies at halving resolutions, one reusable scratch buffer, and the
// gradient field of one octave at a time.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>

#include "features/detect_interest_points.h"

// 2*pi as one single-precision value, used by every angle computation of
// feature extraction.
constexpr float kFeatureTwoPi = 6.2831855f;

// std::fmod(value, kFeatureTwoPi) in single precision, without the library
// call for the values feature extraction gives it. fmod's result is exact
// (the remainder of two floats is always a float), so any two correct
// implementations agree on every input, and so does this one:
// - |value| < 2*pi: the remainder is value itself (a zero keeps its sign);
// - 2*pi <= value < 4*pi: the remainder is value - 2*pi, and that float
//   subtraction is exact, the two operands lying within a factor of two of
//   each other;
// - anything else (larger values, NaN, infinities) goes to std::fmod.
inline float RemainderOfTwoPi(float value) {
  if (value < kFeatureTwoPi && value > -kFeatureTwoPi) return value;
  if (value >= kFeatureTwoPi && value < 2 * kFeatureTwoPi) return value - kFeatureTwoPi;
  return std::fmod(value, kFeatureTwoPi);
}
// Most octaves a scale space holds; larger counts are reduced to it.
constexpr int kMaxScaleSpaceOctaves = 32;
// Size of the fixed kernel array; kernels never exceed 1023 taps.
constexpr int kGaussianKernelCapacity = 1024;

// How a scale space is laid out; the extraction's own values come from
// ExtractionSpaceParameters.
struct ScaleSpaceParameters {
  float inputSigma;     // blur present in the input, in input pixels
  float baseSigma;      // blur of level 0 of every octave, octave pixels
  int octaveCount;      // reduced to kMaxScaleSpaceOctaves when larger
  int levelsPerOctave;  // S
  int firstOctave;      // -1 (the image doubled), 0 or positive
  int firstLevel;       // smallest level index of every octave
  int lastLevel;        // largest level index of every octave
};

// gradientOctave while no gradient field has been computed.
constexpr int kNoGradientOctave = INT_MIN;

// Owns its buffers (released by ReleaseScaleSpace or on destruction, also
// when construction fails half-way). Movable, never copied.
struct ScaleSpace {
  float inputSigma = 0.0f;  // blur present in the input, in input pixels
  float baseSigma = 0.0f;   // blur of level 0 of every octave, octave pixels
  int octaveCount = 0;
  int levelsPerOctave = 0;  // S
  int firstOctave = 0;      // -1, 0 or positive
  int firstLevel = 0;
  int lastLevel = 0;
  int width = 0;   // input image
  int height = 0;
  // Smoothing intermediate, then the DoG images of one octave during
  // detection; sized for the larger use at the first octave.
  std::unique_ptr<float[]> scratch;
  // The gradient field of gradientOctave (kNoGradientOctave before the
  // first EnsureGradients), sized for the first octave.
  std::unique_ptr<float[]> gradients;
  int gradientOctave = kNoGradientOctave;
  // Levels firstLevel .. lastLevel of each octave, level s at
  // (s - firstLevel) * w * h.
  std::unique_ptr<float[]> octaves[kMaxScaleSpaceOctaves];
};

// Builds every level of every octave. The image (width x height floats,
// row-major) is only read. firstOctave below -1 is not supported and gives a
// scale space without octaves. Throws std::bad_alloc when a buffer cannot be
// had (a byte count beyond 32 bits included), with nothing left allocated.
ScaleSpace BuildScaleSpace(const float* image, int width, int height,
                           const ScaleSpaceParameters& parameters);

// Frees the octave buffers, the scratch buffer and the gradient field.
void ReleaseScaleSpace(ScaleSpace* space);

// Size of octave o: the input size shifted left by -o or right by o.
int OctaveWidth(const ScaleSpace& space, int octave);
int OctaveHeight(const ScaleSpace& space, int octave);
// First sample of level s of octave o.
float* ScaleSpaceLevel(ScaleSpace& space, int octave, int level);
const float* ScaleSpaceLevel(const ScaleSpace& space, int octave, int level);

// Makes the gradient buffer hold the field of octave o: for levels
// firstLevel + 1 .. lastLevel - 2 and every interior sample, the pair
// (modulus, angle in [0, 2*pi)) at pair index x + y*w + (s - firstLevel - 1)*w*h.
// Does nothing when it already holds it, or for an octave outside the space.
void EnsureGradients(ScaleSpace* space, int octave);
// The (modulus, angle) pairs of level s in the gradient field of
// gradientOctave.
const float* GradientLevel(const ScaleSpace& space, int level);

// An interest point seen in its own octave, as orientation and descriptor
// read it: positions and scale divided by p = 2^o (single precision), the
// nearest sample (x + 0.5 and y + 0.5 truncated), the level and the
// octave's size.
struct PointInOctave {
  int octave;
  float x, y, sigma;
  int xi, yi, level;
  int width, height;
};
// False when the octave, the nearest sample or the level lies outside what
// the gradient field covers; points from DetectInterestPoints always pass.
bool LocateInOctave(const ScaleSpace& space, const InterestPoint& point, PointInOctave* out);

// Gaussian taps for sigma into kernel[0 .. 2W]; returns the half-width W.
// W = ceil(4 sigma), halved while 2W + 1 exceeds 1024; taps sum to 1.
int GaussianKernel(float sigma, float kernel[kGaussianKernelCapacity]);

// Separable Gaussian blur of a width x height image with the scratch buffer
// (at least width * height floats) as intermediate; destination and source
// may be the same image.
void SmoothGaussian(float* destination, const float* source, int width, int height, float sigma,
                    float* scratch);

// For each input row r and position x, the kernel sum over the row with the
// end samples repeated, written at output row x, column r: the output is
// rowCount wide and rowLength tall. The kernel has 2 halfWidth + 1 taps, at
// most 1023 (GaussianKernel's).
void ConvolveRowsTransposed(float* output, const float* input, const float* kernel, int rowLength,
                            int rowCount, int halfWidth);

// Each input row r of n samples becomes output column r of 2n samples (even
// positions the samples, odd ones the mean of two neighbours, the last two
// the last sample); the output is m wide and 2n tall.
void UpsampleRowsTransposed(float* output, const float* input, int rowLength, int rowCount);

// output(i, j) = input(step*i, step*j) for i < width/step, j < height/step.
void Subsample(float* output, const float* input, int width, int height, int step);
