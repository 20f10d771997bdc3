// One composition step per picture: warp into the canvas, seam, sides and
// two-band blend.
#pragma once

#include <cstdint>

#include "compose/canvas.h"
#include "geometry/affine_transform.h"

struct Raster;

// Watcher of the composition steps, for inspection tools: notify is called
// with the canvas after the warp pass ("warp"), after the seam was traced
// ("seam", only when the step has a seam) and after the overlap was split
// ("split"), when its mask holds that stage's codes.
struct ComposeObserver {
  void (*notify)(void* context, const char* stage, const Canvas& canvas);
  void* context;
};

// Copies the reference picture to canvas (x - offx, y - offy), all four
// bytes, and marks the mask COVER_MOSAIC there.
void PlaceReferenceImage(const Raster* reference, const Canvas& canvas);

// Composes one full-size picture into the canvas, reading and widening the
// composed outline. The observer, when given, sees the stages of the step.
// Throws std::bad_alloc when memory runs out.
void ComposeImage(const Raster* image, const AffineTransform& mosaicToImage, const Canvas& canvas,
                  Quad* composedOutline, const ComposeObserver* observer = nullptr);

// ComposeImage in two halves, for a caller that lets the picture go as soon
// as it has been sampled: SampleIntoStep runs the step up to and including
// the warp pass (and its "warp" notification), after which nothing reads
// the picture; FinishComposeStep does the rest. False from SampleIntoStep
// for a picture without pixels, which has nothing to finish.
struct ComposeStep;
bool SampleIntoStep(const Raster* image, const AffineTransform& mosaicToImage,
                    const Canvas& canvas, const Quad& composedOutline, ComposeStep* step,
                    const ComposeObserver* observer = nullptr);
void FinishComposeStep(ComposeStep* step, Quad* composedOutline,
                       const ComposeObserver* observer = nullptr);
