// The job behind one ImageStitching call: load, features, pairs,
// registration, canvas, composition, output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "geometry/affine_transform.h"
#include "image/png_io.h"
#include "pipeline/refine_placement.h"

// How a job ended: 0 success, positive for cancellation, negative for
// failures.
enum class JobResult {
  Success = 0,
  Canceled = 1,           // a progress report answered cancel
  Failed = -1,            // a source could not be read, or memory ran out
  TooFewSources = -2,     // fewer than two sources
  NoMatchingImages = -5,  // no pair of sources overlaps
};

// Entry 0 is the last path argument of the call.
using SourceList = std::vector<std::string>;

// Where the job sends its progress. report returns false to cancel.
struct JobProgress {
  bool (*report)(void* context, int percent);
  void* context;
};

struct ComposeObserver;

// Which rectangle a cropped mosaic keeps: AutoCrop's, shrunk from the
// covered box until its four borders lie on covered pixels, or the largest
// rectangle whose every pixel is covered.
enum class CropRule { Greedy, Largest };
// Where the job placed the pictures, for an inspection tool: filled once
// registration (and the refinement, when asked) is done.
struct PlacementReport {
  int reference = -1;
  std::vector<std::int32_t> placementState;  // > 0: placed
  // Per picture, the map from mosaic coordinates into it that composition
  // uses; canvas pixel (x, y) shows mosaic point (x + minX, y + minY).
  std::vector<AffineTransform> mosaicToImage;
  std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool refined = false;
  RefinementReport refinement;  // with refine only
};

// What the caller chooses for a job beyond its sources and its output. The
// defaults give the plain job.
struct JobOptions {
  // Crop the mosaic to a rectangle whose borders are all covered by
  // pictures (the call's last boolean argument).
  bool autoCrop = false;
  // Which rectangle that is.
  CropRule crop = CropRule::Greedy;
  // One gain per picture and colour channel, solved over all overlaps of
  // the placed pictures and applied as each is read for composition.
  bool exposure = false;
  // With exposure: the blend's third band, the tone the gains leave (as
  // vignetting does) mixed across a quarter of each overlap. The call sets
  // it with exposure; apart only for measuring what each step buys.
  bool wideToneBand = false;
  // An inspection tool's watcher of the composition steps, or null.
  const ComposeObserver* composeObserver = nullptr;
  // Refine every registered pair's points at full size and adjust all
  // pictures together before the canvas (pipeline/refine_placement.h).
  bool refine = false;
  // Where an inspection tool gets the placement (and what the refinement
  // did), or null.
  PlacementReport* placementReport = nullptr;
  // Rows of each band of the canvas (compose/canvas.h); 0 for the default,
  // bands of about 16 MiB. Whatever the bands, the mosaic is the same: for
  // tests, which make small mosaics of many bands with it.
  std::int32_t canvasBandRows = 0;
};

// Where the job writes its mosaic when it is not a named file: an open
// stream, written at its current position, flushed and left open, and how
// the PNG image data is compressed there.
struct JobOutput {
  std::FILE* stream;
  PngWriteOptions png;
};

// Writes the mosaic as a PNG file at outputPath (UTF-8) with libpng's
// default compression. Never throws. A write that fails ends the job with
// Failed, before the last progress report.
JobResult StitchJob(const JobProgress& progress, const std::string& outputPath,
                    const SourceList& sources, const JobOptions& options = {});
// The same into output.stream with output.png. Never throws.
JobResult StitchJob(const JobProgress& progress, const JobOutput& output, const SourceList& sources,
                    const JobOptions& options = {});
