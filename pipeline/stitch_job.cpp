#include "pipeline/stitch_job.h"

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compose/compose_image.h"
#include "compose/compose_step.h"
#include "compose/exposure_gains.h"
#include "features/extract_features.h"
#include "geometry/affine_transform.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "pipeline/auto_crop.h"
#include "pipeline/feature_patches.h"
#include "pipeline/largest_crop.h"
#include "pipeline/job_work.h"
#include "pipeline/plugin_protocol.h"
#include "pipeline/refine_placement.h"
#include "pipeline/registration.h"
#include "pipeline/working_picture.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

// The job's stages, on the calling thread. What the stages hand to the
// worker pool ahead of time, and when, is pipeline/job_work.h; the row loops
// inside every step go to the same pool on their own.
//
// Threads. The job runs on the calling thread, which alone reports
// progress (and with it polls for cancellation) and writes the job's lines,
// in the order of a single-threaded run. A pool of worker threads
// (IMAGESTITCHING_THREADS, default the machine's threads) serves the row
// loops inside every step and runs work ahead as tasks: stage 1 reads the
// next sources while the calling thread makes the current one's features,
// the pairs of stage 2 are matched and estimated as soon as their features
// are there, and the full-size sources of stage 5 are read while the
// previous one is composed. Work ahead of a report that cancels or of a
// failure is dropped unseen, so the job ends as it would on one thread.
//
// Memory: stage 1 reads at most kSourcesReadAhead sources ahead of the one
// whose features the calling thread makes (one extraction at a time); stage
// 5 holds at most two pictures (job_work.h says which, when). Only two
// workers take tasks (platform/worker_pool.h), so only two threads besides
// the calling one ever hold a picture.

namespace {

// A pair of pictures overlaps when its estimate has more inliers than this.
constexpr int kInlierThreshold = 8;

// The job's tables. Everything is owned here, so every exit, the
// out-of-memory one included, releases exactly what is held at that moment.
struct JobTables {
  int n = 0;
  std::vector<std::int32_t> widths, heights;
  std::vector<std::int32_t> colorModes;  // as the first read found them
  std::vector<std::uint64_t> checksums;  // the first read's PixelChecksum
  // Per source, at full-size positions; entry r becomes the mosaic set in
  // registration.
  std::vector<FeatureSet> features;
  std::vector<std::int32_t> inlierMatrix;
  std::vector<AffineTransform> pairTransforms;  // n x n; (i, j) maps image j into i
  std::vector<std::int32_t> placementState;
  std::vector<std::int32_t> placementOrder;
  std::vector<AffineTransform> imageToMosaic;
  std::vector<AffineTransform> mosaicToImage;
  Quad mosaicOutline{};
  std::int32_t minResolution = 200;
  // With exposure compensation: each source's working picture, kept from
  // stage 1 until the gains are solved, and the gains.
  std::vector<UniqueRaster> workingCopies;
  std::vector<ChannelGains> gains;
  // With the refinement only, until it is done: per source the full-size
  // patches around its features, per pair (PairIndex order) its inliers.
  std::vector<FeaturePatches> patches;
  std::vector<std::vector<MatchedPoint>> pairInliers;
};

// Everything one job holds while its stages run. The pool's tasks read the
// source paths and the features of the tables and write the pair
// transforms into them, so the destructor stops them first: its body runs
// before any member goes, whatever the members' order. The pool goes last,
// after the tasks that were queued on it.
struct Job {
  explicit Job(int sources) : pool(JobThreadCount()), tables(), work(sources) {}
  ~Job() { StopJobWork(&work); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  ScopedWorkerPool pool;
  JobTables tables;
  JobWork work;
};

// Where stage 6 writes: a named file, or an open stream with its options.
struct MosaicTarget {
  const std::string* path;
  const JobOutput* output;
};

// One call of the job, as the caller gave it.
struct JobCall {
  const JobProgress& progress;
  MosaicTarget target;
  const SourceList& sources;
  const JobOptions& options;
};

bool Report(const JobProgress& progress, int percent) {
  return progress.report == nullptr || progress.report(progress.context, percent);
}

JobResult CancelJob() {
  std::fputs("Canceled\n", stderr);
  return JobResult::Canceled;
}

// ---- Stage 1: preparation ----------------------------------------------------

// Stage 1 after the load, on the calling thread (its loops on the pool):
// the working picture and its features at full-size positions. The source
// is released once reduced, the working picture once its gray samples are
// made, unless keptCopy takes it. When patches is given (the refinement),
// the source's full-size gray bytes are kept until the patches around the
// features are cut from them. Nothing when the picture is too elongated
// for a working picture: *elongated is set and the features are empty.
FeatureSet MakeFeatures(SourceLoad* load, bool* elongated, UniqueRaster* keptCopy,
                        FeaturePatches* patches) {
  const WorkingSize working = WorkingSizeOf(load->width, load->height);
  std::unique_ptr<std::uint8_t[]> fullGray;
  if (patches) fullGray = GrayBytesOf(load->raster.get());
  WorkingPicture picture = ReduceToWorkingPicture(std::move(load->raster), working);
  FeatureSet features;
  *elongated = !picture.gray;
  if (*elongated) {
    features.features.reset(NewArray<Feature>(0));
  } else {
    // Extraction needs the gray samples only; the colours are kept for the
    // exposure gains when asked.
    if (keptCopy != nullptr) *keptCopy = std::move(picture.raster);
    picture.raster.reset();
    features = ExtractFeatures(picture.gray.get(), working.width, working.height);
    picture.gray.reset();
    FeaturesToFullSize(working.scale, &features);
  }
  if (patches) {
    *patches = CutFeaturePatches(fullGray.get(), load->width, load->height, features,
                                 PatchRadiusFor(working.scale));
  }
  return features;
}

// For every source in list order: its load, the report, its features. The
// next sources are read while this one's features are made, and the pairs
// of a source start as soon as it has its features.
JobResult PrepareImages(const JobProgress& progress, const SourceList& sources, Job* job) {
  JobTables* t = &job->tables;
  JobWork* work = &job->work;
  const int n = t->n;
  PrepareLoads(sources, work);
  for (int i = 0; i < kSourcesReadAhead; ++i) StartLoad(i, work);
  for (int i = 0; i < n; ++i) {
    SourceLoad& load = work->load[i];
    if (!TakeSourceLoad(&load)) return JobResult::Failed;
    t->colorModes[i] = load.colorMode;
    t->checksums[i] = load.checksum;
    if (i == 0 || load.resolution < t->minResolution) t->minResolution = load.resolution;
    if (!Report(progress, BandProgress(0, kProgressLoadEnd, i + 1, n))) return CancelJob();

    const std::int32_t width = load.width, height = load.height;
    t->widths[i] = width;
    t->heights[i] = height;
    std::printf("scRs: %f\n", WorkingSizeOf(width, height).scale);
    StartLoad(i + kSourcesReadAhead, work);
    bool elongated = false;
    t->features[i] =
        MakeFeatures(&load, &elongated, t->workingCopies.empty() ? nullptr : &t->workingCopies[i],
                     t->patches.empty() ? nullptr : &t->patches[i]);
    if (elongated) {
      // A picture hundreds of times longer than wide has no working picture:
      // it gets no features and so matches nothing.
      std::fprintf(stderr,
                   "Image %d (%d x %d) is too elongated for feature extraction; it gets no "
                   "features\n",
                   i, width, height);
    }
    std::printf("features_number[%i]: %i\n", i, t->features[i].count);
    std::fflush(stdout);
    ReleaseWorkersMemory();
    StartPairs(i, t->features.data(), t->pairTransforms.data(),
               t->pairInliers.empty() ? nullptr : t->pairInliers.data(), work);
  }
  return JobResult::Success;
}

// ---- Stage 2: pairs ------------------------------------------------------------

// Every pair matched and estimated, taken in pair order.
JobResult MatchPairs(const JobProgress& progress, Job* job) {
  JobTables* t = &job->tables;
  const int n = t->n;
  int overlapping = 0;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      PairEstimate& pair = job->work.pairs[PairIndex(i, j, n)];
      WaitTask(&pair.task);
      if (pair.task.error) std::rethrow_exception(pair.task.error);
      const int m = pair.matches, k = pair.inliers;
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

// ---- Stage 3: registration -------------------------------------------------------

// The reference: the source with the largest sum of inliers, the smallest
// index among equal sums.
int ReferenceOf(const JobTables& t) {
  const int n = t.n;
  int r = 0;
  long long bestSum = -1;
  for (int i = 0; i < n; ++i) {
    long long sum = 0;
    for (int j = 0; j < n; ++j) sum += t.inlierMatrix[static_cast<size_t>(i) * n + j];
    if (sum > bestSum) {
      bestSum = sum;
      r = i;
    }
  }
  return r;
}

// Every connected picture placed in turn onto the reference r.
JobResult Register(const JobProgress& progress, int r, JobTables* t) {
  const int n = t->n;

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

// Names every source that stays out of the mosaic, in list order, with why:
// it matched no other picture, its registration failed, or it matched only
// pictures that are not in the mosaic either. The job goes on without it.
void WarnLeftOut(const SourceList& sources, const JobTables& t) {
  const int n = t.n;
  for (int i = 0; i < n; ++i) {
    if (t.placementState[i] > 0) continue;
    bool paired = false;
    for (int j = 0; j < n; ++j) paired = paired || t.inlierMatrix[static_cast<size_t>(i) * n + j] > 0;
    const char* why = !paired                     ? "overlaps none of the other pictures"
                      : t.placementState[i] < 0 ? "could not be placed on the mosaic"
                                                : "overlaps none of the pictures in the mosaic";
    std::fprintf(stderr, "Warning: ' %s ' %s and is left out of the mosaic\n", sources[i].c_str(),
                 why);
  }
}

// The refinement: adjusts the placed pictures' maps and the mosaic outline,
// then lets go of the patches and the pairs' inliers, and hands the freed
// heap back to the system also on one thread (the patches, taken while
// pictures came and went, would otherwise keep their holes for the rest of
// the job). Between two reports, the last of registration and the first of
// composition.
void Refine(const JobCall& call, int r, JobTables* t) {
  RefinementInput input;
  input.n = t->n;
  input.reference = r;
  input.widths = t->widths.data();
  input.heights = t->heights.data();
  input.placementState = t->placementState.data();
  input.inlierMatrix = t->inlierMatrix.data();
  input.patches = t->patches.data();
  input.pairInliers = t->pairInliers.data();
  PlacementReport* report = call.options.placementReport;
  RefinePlacement(input, t->mosaicToImage.data(), &t->mosaicOutline,
                  report ? &report->refinement : nullptr);
  if (report) report->refined = true;
  t->patches.clear();
  t->patches.shrink_to_fit();
  t->pairInliers.clear();
  t->pairInliers.shrink_to_fit();
  ReleaseFreeHeapMemory();
}

// Where the job placed the pictures, for an inspection tool.
void ReportPlacement(int r, const JobTables& t, PlacementReport* report) {
  report->reference = r;
  report->placementState = t.placementState;
  report->mosaicToImage = t.mosaicToImage;
  report->minX = QuadMinX(t.mosaicOutline);
  report->maxX = QuadMaxX(t.mosaicOutline);
  report->minY = QuadMinY(t.mosaicOutline);
  report->maxY = QuadMaxY(t.mosaicOutline);
}

// The exposure gains of every source from the overlaps of the placed ones,
// measured on their working pictures, which go afterwards.
void SolveExposure(JobTables* t) {
  std::vector<GainPicture> pictures(static_cast<std::size_t>(t->n));
  for (int i = 0; i < t->n; ++i) {
    const bool placed = t->placementState[i] > 0;
    pictures[i] = GainPicture{placed ? t->workingCopies[i].get() : nullptr, t->widths[i],
                              t->heights[i], t->mosaicToImage[i]};
  }
  t->gains = SolveGains(t->n, MeasureOverlaps(pictures));
  t->workingCopies.clear();
  t->workingCopies.shrink_to_fit();
}

// A source read for composition, with its gains when they were solved.
void Equalise(const JobTables& t, int i, Raster* image) {
  if (!t.gains.empty() && !IsUnity(t.gains[i])) ApplyGains(image, t.gains[i]);
}

// ---- Stage 4: canvas -------------------------------------------------------------

// A white canvas over the mosaic outline and an empty mask, in bands of
// bandRows rows (0: the default bands); its top left corner is the
// outline's (offx, offy in the view).
void MakeCanvas(const Quad& mosaicOutline, std::int32_t bandRows, CanvasBands* canvas) {
  const std::int32_t minX = QuadMinX(mosaicOutline), maxX = QuadMaxX(mosaicOutline);
  const std::int32_t minY = QuadMinY(mosaicOutline), maxY = QuadMaxY(mosaicOutline);
  const long long canvasWidth = static_cast<long long>(maxX) - minX + 1;
  const long long canvasHeight = static_cast<long long>(maxY) - minY + 1;
  if (canvasWidth < 1 || canvasHeight < 1 || canvasWidth > INT32_MAX || canvasHeight > INT32_MAX)
    throw std::bad_alloc();
  const std::int32_t width = static_cast<std::int32_t>(canvasWidth);
  MakeCanvasBands(width, static_cast<std::int32_t>(canvasHeight), minX, minY,
                  bandRows > 0 ? bandRows : CanvasBandRows(width), canvas);
}

// ---- Stage 5: composition ----------------------------------------------------------

// Every source is read a second time here. A file that no longer has the
// size, colour mode and pixels of the first read was replaced meanwhile:
// composing it would misplace it or mix two pictures, so the job fails
// instead. Takes the read of source i handed out before (or makes it now);
// null when it failed.
UniqueRaster ReloadSource(const SourceList& sources, int i, const JobTables& t, SourceLoad* load) {
  if (!TakeSourceLoad(load)) return UniqueRaster();
  UniqueRaster image(std::move(load->raster));
  if (image->width != t.widths[i] || image->height != t.heights[i] ||
      load->colorMode != t.colorModes[i]) {
    std::fprintf(stderr,
                 "Error: ' %s ' changed during the job: %d x %d pixels in colour mode %d, "
                 "first read as %d x %d pixels in colour mode %d\n",
                 sources[i].c_str(), image->width, image->height, load->colorMode, t.widths[i],
                 t.heights[i], t.colorModes[i]);
    image.reset();
  } else if (load->checksum != t.checksums[i]) {
    std::fprintf(stderr,
                 "Error: ' %s ' changed during the job: other pixels than at its first read "
                 "(%d x %d pixels in colour mode %d)\n",
                 sources[i].c_str(), image->width, image->height, load->colorMode);
    image.reset();
  }
  return image;
}

// The reference in place, then the other pictures of the sequence in
// placement order, each read ahead as job_work.h says.
JobResult ComposePictures(const JobCall& call, const ComposeSequence& sequence,
                          const CanvasBands& canvas, Job* job) {
  const JobTables& t = job->tables;
  const int n = t.n;
  const int r = sequence.items[0].source;
  const Canvas& composeCanvas = canvas.view;
  const ComposeObserver* observer = call.options.composeObserver;
  {
    UniqueRaster reference(ReloadSource(call.sources, r, t, &job->work.reload[r]));
    if (!reference) return JobResult::Failed;
    Equalise(t, r, reference.get());
    PlaceReferenceImage(reference.get(), composeCanvas);
    reference.reset();
    StartComposeRead(ComposeMoment::PictureReleased, 0, sequence, call.sources, &job->work);
    ReleaseWorkersMemory();
  }
  Quad composedOutline;
  QuadFromBounds(0, t.widths[r] - 1, 0, t.heights[r] - 1, &composedOutline);
  for (std::size_t k = 1; k < sequence.items.size(); ++k) {
    const ComposeItem& item = sequence.items[k];
    if (!Report(call.progress, BandProgress(kProgressRegisterEnd, kProgressComposeEnd, item.step, n)))
      return CancelJob();
    UniqueRaster image(ReloadSource(call.sources, item.source, t, &job->work.reload[item.source]));
    if (!image) return JobResult::Failed;
    Equalise(t, item.source, image.get());
    // The picture goes once it is sampled; only then is the next one read.
    ComposeStep step;
    const bool sampled = SampleIntoStep(image.get(), t.mosaicToImage[item.source], composeCanvas,
                                        composedOutline, &step, observer);
    image.reset();
    StartComposeRead(ComposeMoment::PictureReleased, static_cast<int>(k), sequence, call.sources,
                     &job->work);
    step.wideToneBand = call.options.exposure && call.options.wideToneBand;
    if (sampled) FinishComposeStep(&step, &composedOutline, observer);
    ReleaseWorkersMemory();
  }
  return JobResult::Success;
}

// ---- Stage 6: output ---------------------------------------------------------------

bool SaveMosaic(const MosaicTarget& target, const RasterRows& mosaic, std::uint32_t resolution) {
  if (target.output) {
    return SavePngRows(target.output->stream, mosaic, resolution, target.output->png);
  }
  return SavePngRows(*target.path, mosaic, resolution);
}

// The mosaic, cropped when asked, written with the smallest resolution of
// the sources; the last report comes once it is written. A write that fails
// ends the job with Failed (the writer said why, where it knew). The mask
// goes before the writing; the crop is the rectangle's rows of the canvas,
// and the writer converts the rows as it goes: no second canvas-sized block,
// which is what a 32-bit address space has the least room for.
JobResult WriteMosaic(const JobCall& call, CanvasBands* canvas, std::uint32_t resolution) {
  const Canvas& view = canvas->view;
  CropRect rect{0, 0, view.width, view.height};
  if (call.options.autoCrop) {
    if (call.options.crop == CropRule::Largest) {
      const CoveredRect largest = LargestCropRect(view);
      rect = CropRect{largest.x0, largest.y0, largest.width, largest.height};
    } else {
      rect = AutoCropRect(view);
    }
  }
  ReleaseCanvasMask(canvas);
  std::vector<const std::uint8_t*> rows;
  const RasterRows mosaic = CropRows(view, rect, &rows);
  if (!SaveMosaic(call.target, mosaic, resolution)) return JobResult::Failed;
  if (!Report(call.progress, kProgressDone)) return CancelJob();
  return JobResult::Success;
}

// ---- The stages in order ---------------------------------------------------------------

JobResult RunStages(const JobCall& call) {
  const int n = static_cast<int>(call.sources.size());
  Job job(n);
  JobTables& t = job.tables;
  t.n = n;
  t.widths.assign(n, 0);
  t.heights.assign(n, 0);
  t.colorModes.assign(n, kColorModeUnset);
  t.checksums.assign(n, 0);
  t.features.resize(n);
  // The pair tables exist before stage 1: pairs start as soon as their
  // features are there.
  t.inlierMatrix.assign(static_cast<size_t>(n) * n, 0);
  t.pairTransforms.assign(static_cast<size_t>(n) * n, AffineTransform{});
  if (call.options.exposure) t.workingCopies.resize(n);
  if (call.options.refine) {
    t.patches.resize(n);
    t.pairInliers.resize(static_cast<size_t>(n) * (n - 1) / 2);
  }

  JobResult result = PrepareImages(call.progress, call.sources, &job);
  if (result != JobResult::Success) return result;
  result = MatchPairs(call.progress, &job);
  if (result != JobResult::Success) return result;

  // Registration; the reference is read again meanwhile.
  const int r = ReferenceOf(t);
  ComposeSequence sequence = ComposeSequenceOf(r);
  StartComposeRead(ComposeMoment::RegistrationBegins, -1, sequence, call.sources, &job.work);
  result = Register(call.progress, r, &t);
  if (result != JobResult::Success) return result;
  WarnLeftOut(call.sources, t);
  // The gains are measured on the overlaps the refined placement gives.
  if (call.options.refine) Refine(call, r, &t);
  if (call.options.placementReport) ReportPlacement(r, t, call.options.placementReport);
  if (call.options.exposure) SolveExposure(&t);
  AppendComposedSteps(t.placementOrder.data(), t.placementState.data(), n, &sequence);
  const Quad& box = t.mosaicOutline;
  FitReadAheadToCanvas(static_cast<std::int64_t>(QuadMaxX(box)) - QuadMinX(box) + 1,
                       static_cast<std::int64_t>(QuadMaxY(box)) - QuadMinY(box) + 1, &sequence);
  StartComposeRead(ComposeMoment::RegistrationEnds, -1, sequence, call.sources, &job.work);

  CanvasBands canvas;
  MakeCanvas(t.mosaicOutline, call.options.canvasBandRows, &canvas);
  result = ComposePictures(call, sequence, canvas, &job);
  if (result != JobResult::Success) return result;
  // Every task has been taken: the tables can go before the output.
  const std::uint32_t resolution = static_cast<std::uint32_t>(t.minResolution);
  t = JobTables();

  return WriteMosaic(call, &canvas, resolution);
}

JobResult RunJob(const JobCall& call) {
  if (call.sources.size() < 2) {
    std::fputs("Not enough images to stitch!\n", stderr);
    return JobResult::TooFewSources;
  }
  try {
    return RunStages(call);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::fputs(kMemoryErrorLine, stderr);
  return JobResult::Failed;
}

}  // namespace

JobResult StitchJob(const JobProgress& progress, const std::string& outputPath,
                    const SourceList& sources, const JobOptions& options) {
  return RunJob(JobCall{progress, MosaicTarget{&outputPath, nullptr}, sources, options});
}

JobResult StitchJob(const JobProgress& progress, const JobOutput& output, const SourceList& sources,
                    const JobOptions& options) {
  return RunJob(JobCall{progress, MosaicTarget{nullptr, &output}, sources, options});
}
