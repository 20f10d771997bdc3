#include "pipeline/stitch_job.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compose/compose_image.h"
#include "features/extract_features.h"
#include "geometry/affine_transform.h"
#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/auto_crop.h"
#include "pipeline/plugin_protocol.h"
#include "pipeline/registration.h"
#include "pipeline/working_picture.h"
#include "platform/checked_alloc.h"

namespace {

// A pair of pictures overlaps when its estimate has more inliers than this.
constexpr int kInlierThreshold = 8;

// The job's tables. Everything is owned here, so every exit, the
// out-of-memory one included, releases exactly what is held at that moment.
struct JobTables {
  int n = 0;
  std::vector<std::int32_t> widths, heights;
  std::vector<std::int32_t> colorModes;  // as the first read found them
  // Per source, at full-size positions; entry r becomes the mosaic set in
  // registration, and the entry of each registered image its features in
  // mosaic coordinates.
  std::vector<FeatureSet> features;
  std::vector<std::int32_t> inlierMatrix;
  std::vector<AffineTransform> pairTransforms;  // n x n; (i, j) maps image j into i
  std::vector<std::int32_t> placementState;
  std::vector<std::int32_t> placementOrder;
  std::vector<AffineTransform> imageToMosaic;
  std::vector<AffineTransform> mosaicToImage;
  Quad mosaicOutline{};
  std::int32_t minResolution = 200;
};

bool Report(const JobProgress& progress, int percent) {
  return progress.report == nullptr || progress.report(progress.context, percent);
}

// Element count of a w x h plane; std::bad_alloc beyond 32 bits.
std::uint64_t CheckedCountOrThrow(long long width, long long height) {
  bool ok = false;
  const std::uint64_t count = CheckedCount(width, height, 1, &ok);
  if (!ok) throw std::bad_alloc();
  return count;
}

JobResult CancelJob() {
  std::fputs("Canceled\n", stderr);
  return JobResult::Canceled;
}

// Where stage 6 writes: a named file, or an open stream with its options.
struct MosaicTarget {
  const std::string* path;
  const JobOutput* output;
};

bool SaveMosaic(const MosaicTarget& target, const Raster* mosaic, std::uint32_t resolution) {
  if (target.output) {
    return SavePngRaster(target.output->stream, mosaic, resolution, target.output->png);
  }
  return SavePngRaster(*target.path, mosaic, resolution);
}

// Stage 5 reads every source a second time. A file that no longer has the
// size and colour mode of the first read was replaced meanwhile: composing
// it would misplace it, so the job fails instead.
UniqueRaster ReloadSource(const SourceList& sources, int i, const JobTables& t) {
  std::int32_t unused = 200, colorMode = kColorModeUnset;
  UniqueRaster image(LoadPngRaster(sources[i], &unused, &colorMode));
  if (!image) return image;
  if (image->width != t.widths[i] || image->height != t.heights[i] || colorMode != t.colorModes[i]) {
    std::fprintf(stderr,
                 "Error: ' %s ' changed during the job: %d x %d pixels in colour mode %d, "
                 "first read as %d x %d pixels in colour mode %d\n",
                 sources[i].c_str(), image->width, image->height, colorMode, t.widths[i],
                 t.heights[i], t.colorModes[i]);
    image.reset();
  }
  return image;
}

// Stage 1 for one source: the working picture, its features, positions back
// at full size.
JobResult PrepareImage(const JobProgress& progress, const SourceList& sources, int i,
                       JobTables* t) {
  std::int32_t resolution = 200;
  UniqueRaster full(LoadPngRaster(sources[i], &resolution, &t->colorModes[i]));
  if (!full) return JobResult::Failed;
  if (i == 0 || resolution < t->minResolution) t->minResolution = resolution;
  if (!Report(progress, BandProgress(0, kProgressLoadEnd, i + 1, t->n))) return CancelJob();

  const std::int32_t width = full->width, height = full->height;
  t->widths[i] = width;
  t->heights[i] = height;
  const WorkingSize working = WorkingSizeOf(width, height);
  std::printf("scRs: %f\n", working.scale);

  FeatureSet& features = t->features[i];
  WorkingPicture picture = ReduceToWorkingPicture(std::move(full), working);
  if (!picture.gray) {
    // A picture hundreds of times longer than wide has no working picture:
    // it gets no features and so matches nothing.
    std::fprintf(stderr, "Image %d (%d x %d) is too elongated for feature extraction; it gets no features\n",
                 i, width, height);
    features.features.reset(NewArray<Feature>(0));
  } else {
    picture.raster.reset();  // extraction needs the gray samples only
    features = ExtractFeatures(picture.gray.get(), working.width, working.height);
    picture.gray.reset();
  }
  std::printf("features_number[%i]: %i\n", i, features.count);
  std::fflush(stdout);
  FeaturesToFullSize(working.scale, &features);
  return JobResult::Success;
}

// Stage 2: every pair matched and estimated.
JobResult MatchPairs(const JobProgress& progress, JobTables* t) {
  const int n = t->n;
  t->inlierMatrix.assign(static_cast<size_t>(n) * n, 0);
  t->pairTransforms.assign(static_cast<size_t>(n) * n, AffineTransform{});
  int overlapping = 0;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      AffineTransform& backward = t->pairTransforms[static_cast<size_t>(i) * n + j];
      AffineTransform& forward = t->pairTransforms[static_cast<size_t>(j) * n + i];
      const FeatureSet& a = t->features[i];
      const FeatureSet& b = t->features[j];
      MatchPair* rawPairs = nullptr;
      const int m = MatchFeatures(a.features.get(), b.features.get(), a.count, b.count, &rawPairs);
      std::unique_ptr<MatchPair[]> pairs(rawPairs);
      const int k = EstimateTransform(pairs.get(), m, &backward, &forward);
      pairs.reset();
      // Without any match there is no percentage to give; 0 is printed.
      std::printf("Frame %d and frame %d have  \t\t", i, j);
      std::printf("%d (%d%%) matching pairs\n", m, m != 0 ? k * 100 / m : 0);
      std::fflush(stdout);
      if (k > kInlierThreshold) {
        t->inlierMatrix[static_cast<size_t>(i) * n + j] = k;
        t->inlierMatrix[static_cast<size_t>(j) * n + i] = k;
        ++overlapping;
      }
    }
    if (!Report(progress, BandProgress(kProgressLoadEnd, kProgressMatchEnd, i + 1, n)))
      return CancelJob();
  }
  return overlapping == 0 ? JobResult::NoMatchingImages : JobResult::Success;
}

// Stage 3: reference, then every connected picture placed in turn.
JobResult Register(const JobProgress& progress, int* reference, JobTables* t) {
  const int n = t->n;
  int r = 0;
  long long bestSum = -1;
  for (int i = 0; i < n; ++i) {
    long long sum = 0;
    for (int j = 0; j < n; ++j) sum += t->inlierMatrix[static_cast<size_t>(i) * n + j];
    if (sum > bestSum) {
      bestSum = sum;
      r = i;
    }
  }
  *reference = r;

  t->placementState.assign(n, 0);
  t->placementOrder.assign(n, -1);
  t->imageToMosaic.assign(n, AffineTransform{});
  t->mosaicToImage.assign(n, AffineTransform{});
  SetIdentity(&t->imageToMosaic[r]);
  SetIdentity(&t->mosaicToImage[r]);
  t->placementState[r] = 1;
  int anchor = r;
  QuadFromBounds(0, t->widths[r] - 1, 0, t->heights[r] - 1, &t->mosaicOutline);

  for (int b = 0; b < n; ++b) {
    if (b != r) {
      const int w = ChooseNextImage(t->placementState.data(), t->inlierMatrix.data(), n, &anchor);
      t->placementOrder[b] = w;
      if (w >= 0) {
        // Predicted outline: through the pair estimate into the anchor, then
        // through the anchor's placement into the mosaic.
        Quad predicted;
        QuadFromBounds(0, t->widths[w] - 1, 0, t->heights[w] - 1, &predicted);
        TransformQuad(&predicted, t->pairTransforms[static_cast<size_t>(anchor) * n + w]);
        TransformQuad(&predicted, t->imageToMosaic[anchor]);
        Registration step = RegisterImage(t->features[r], t->features[w], predicted,
                                          t->mosaicOutline, t->widths[w], t->heights[w]);
        t->placementState[w] = step.result;
        t->imageToMosaic[w] = step.imageToMosaic;
        t->mosaicToImage[w] = step.mosaicToImage;
        if (step.result > 0) {
          t->features[r] = std::move(step.mosaic);
          t->features[w] = std::move(step.mapped);
          t->mosaicOutline = step.outline;
        }
      }
    }
    if (!Report(progress, BandProgress(kProgressMatchEnd, kProgressRegisterEnd, b + 1, n)))
      return CancelJob();
  }

  // What only registration needed goes now.
  t->pairTransforms.clear();
  t->pairTransforms.shrink_to_fit();
  t->features.clear();
  t->features.shrink_to_fit();
  t->imageToMosaic.clear();
  t->imageToMosaic.shrink_to_fit();
  return JobResult::Success;
}

JobResult RunStages(const JobProgress& progress, const MosaicTarget& target,
                    const SourceList& sources, bool autoCrop,
                    const ComposeObserver* composeObserver) {
  JobTables t;
  t.n = static_cast<int>(sources.size());
  const int n = t.n;
  t.widths.assign(n, 0);
  t.heights.assign(n, 0);
  t.colorModes.assign(n, kColorModeUnset);
  t.features.resize(n);

  // Stage 1: preparation.
  for (int i = 0; i < n; ++i) {
    const JobResult result = PrepareImage(progress, sources, i, &t);
    if (result != JobResult::Success) return result;
  }

  // Stage 2: pairs.
  JobResult result = MatchPairs(progress, &t);
  if (result != JobResult::Success) return result;

  // Stage 3: registration.
  int r = 0;
  result = Register(progress, &r, &t);
  if (result != JobResult::Success) return result;

  // Stage 4: a white canvas over the mosaic outline and an empty mask.
  const std::int32_t minX = QuadMinX(t.mosaicOutline), maxX = QuadMaxX(t.mosaicOutline);
  const std::int32_t minY = QuadMinY(t.mosaicOutline), maxY = QuadMaxY(t.mosaicOutline);
  const long long canvasWidth = static_cast<long long>(maxX) - minX + 1;
  const long long canvasHeight = static_cast<long long>(maxY) - minY + 1;
  if (canvasWidth < 1 || canvasHeight < 1 || canvasWidth > INT32_MAX || canvasHeight > INT32_MAX)
    throw std::bad_alloc();
  UniqueRaster canvas(CreateRaster(static_cast<std::int32_t>(canvasWidth),
                                static_cast<std::int32_t>(canvasHeight)));
  const std::uint64_t canvasPixels = CheckedCountOrThrow(canvasWidth, canvasHeight);
  std::memset(canvas->pixels, 0xFF, static_cast<size_t>(canvasPixels) * 4);
  std::unique_ptr<std::uint8_t[]> mask(NewZeroedArray<std::uint8_t>(canvasPixels));

  // Stage 5: the reference in place, then the others in placement order.
  const Canvas composeCanvas = CanvasOver(canvas.get(), mask.get(), minX, minY);
  {
    UniqueRaster reference(ReloadSource(sources, r, t));
    if (!reference) return JobResult::Failed;
    PlaceReferenceImage(reference.get(), composeCanvas);
  }
  Quad composedOutline;
  QuadFromBounds(0, t.widths[r] - 1, 0, t.heights[r] - 1, &composedOutline);
  for (int b = 0; b < n; ++b) {
    if (b == r) continue;
    const int w = t.placementOrder[b];
    if (w < 0 || t.placementState[w] < 0) continue;
    if (!Report(progress, BandProgress(kProgressRegisterEnd, kProgressComposeEnd, b, n)))
      return CancelJob();
    UniqueRaster image(ReloadSource(sources, w, t));
    if (!image) return JobResult::Failed;
    ComposeImage(image.get(), t.mosaicToImage[w], composeCanvas, &composedOutline, composeObserver);
  }
  const std::uint32_t resolution = static_cast<std::uint32_t>(t.minResolution);
  t = JobTables();

  // Stage 6: output. A failed write is found when the file is read back.
  if (autoCrop) {
    UniqueRaster cropped(AutoCrop(canvas.get(), mask.get()));
    SaveMosaic(target, cropped.get(), resolution);
  } else {
    SaveMosaic(target, canvas.get(), resolution);
  }
  if (!Report(progress, kProgressDone)) return CancelJob();
  return JobResult::Success;
}

JobResult RunJob(const JobProgress& progress, const MosaicTarget& target,
                 const SourceList& sources, bool autoCrop, const ComposeObserver* composeObserver) {
  if (sources.size() < 2) {
    std::fputs("Not enough images to stitch!\n", stderr);
    return JobResult::TooFewSources;
  }
  try {
    return RunStages(progress, target, sources, autoCrop, composeObserver);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::fputs("Memory error\n", stderr);
  return JobResult::Failed;
}

}  // namespace

JobResult StitchJob(const JobProgress& progress, const std::string& outputPath,
                    const SourceList& sources, bool autoCrop,
                    const ComposeObserver* composeObserver) {
  return RunJob(progress, MosaicTarget{&outputPath, nullptr}, sources, autoCrop, composeObserver);
}

JobResult StitchJob(const JobProgress& progress, const JobOutput& output, const SourceList& sources,
                    bool autoCrop) {
  return RunJob(progress, MosaicTarget{nullptr, &output}, sources, autoCrop, nullptr);
}
