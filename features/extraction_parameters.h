// The fixed parameters of feature extraction.
#pragma once

#include "features/scale_space.h"

constexpr int kExtractionLevelsPerOctave = 1;
constexpr int kExtractionFirstOctave = -1;  // the image is doubled
constexpr int kExtractionFirstLevel = -1;
constexpr int kExtractionLastLevel = kExtractionLevelsPerOctave + 1;
constexpr float kExtractionInputSigma = 0.8f;
constexpr double kExtractionContrastThreshold = 0.05;
constexpr double kExtractionEdgeRatio = 10;

// 1.6 * 2^(1/S) in single precision (3.2).
float ExtractionBaseSigma();

// max(1, floor(log2(min(width, height))) - firstOctave - 3), the logarithm
// formed as ln(min) / ln(2) with each logarithm and the quotient rounded to
// single precision. Sides below 1 give 1.
int ExtractionOctaveCount(int width, int height);

// The scale space extraction builds for a width x height image: the
// constants above, ExtractionBaseSigma and ExtractionOctaveCount.
ScaleSpaceParameters ExtractionSpaceParameters(int width, int height);
