#include "pipeline/stitch_job.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compose/compose_image.h"
#include "compose/compose_step.h"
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
#include "platform/captured_output.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

// Threads. The job runs on the calling thread, which alone reports
// progress (and with it polls for cancellation) and writes the job's lines,
// in the order of a single-threaded run. A pool of worker threads
// (IMAGESTITCHING_THREADS, default the machine's threads) serves the row
// loops inside every step and runs work ahead as tasks: stage 1 reads the
// next sources while the calling thread makes the current one's features,
// the pairs of stage 2 are matched and estimated as soon as their features
// are there, and the full-size sources of stage 5 are read while the
// previous one is composed. Every task writes only into its own record;
// the calling thread takes the records in the order of the single-threaded
// run, writes what a reader printed on a worker (captured) at that point
// and rethrows what a task threw there. Work ahead of a report that cancels or of a failure is
// dropped unseen (JobWork's destructor), so the job ends as it would on one
// thread; with one thread every task runs when it is taken.
//
// Memory: stage 1 reads at most kSourcesReadAhead sources ahead of the one
// whose features the calling thread makes (one extraction at a time); stage
// 5 reads one picture ahead of the one being composed, and on a pool of
// kThreadsForTwoAhead threads or more two, the second only once the
// picture before it has been sampled (or the reference placed), so that no
// more than two are held at once. Only two workers take tasks
// (platform/worker_pool.h), so only two threads besides the calling one
// ever hold a picture. On many threads, one picture ahead would leave
// stage 5 waiting: reading a picture takes longer than composing one. On
// few, composing takes longer, and a second picture ahead would only be
// held longer: on two threads it raised a job's peak by a picture.

namespace {

// A pair of pictures overlaps when its estimate has more inliers than this.
constexpr int kInlierThreshold = 8;

// Sources read ahead in stage 1 (counting the one being taken).
constexpr int kSourcesReadAhead = 3;

// Threads of the pool from which stage 5 reads two pictures ahead.
constexpr int kThreadsForTwoAhead = 4;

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

// Memory freed by the job is handed back to the system when worker threads
// took part: an allocator with a heap per thread (glibc's) would otherwise
// keep every worker's freed blocks for that worker, and the job would hold
// far more than it uses. Called where large blocks were just freed (a
// reader's bitmap, a source, a step's records); one thread keeps its heap.
void ReleaseWorkersMemory() {
  if (CurrentWorkerPool() != nullptr) ReleaseFreeHeapMemory();
}

// A source read ahead: LoadPngRaster on the pool, with what the reader
// printed on a worker kept for the calling thread.
struct SourceLoad {
  PoolTask task;
  const std::string* path = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  UniqueRaster raster;  // taken by whoever uses the picture
  // Copied from the raster for the calling thread, so that it never looks
  // at the raster while a task takes it.
  bool loaded = false;
  std::int32_t width = 0, height = 0;
  std::int32_t resolution = 200;
  std::int32_t colorMode = kColorModeUnset;
  CapturedOutput output;
};

void RunSourceLoad(void* context) {
  SourceLoad* load = static_cast<SourceLoad*>(context);
  if (load->stopping->load()) return;
  ScopedOutputCapture capture(OnWorkerThread() ? &load->output : nullptr);
  load->raster.reset(LoadPngRaster(*load->path, &load->resolution, &load->colorMode));
  load->loaded = load->raster != nullptr;
  if (load->loaded) {
    load->width = load->raster->width;
    load->height = load->raster->height;
  }
}

void PrepareSourceLoad(SourceLoad* load, const std::string& path,
                       const std::atomic<bool>* stopping) {
  load->path = &path;
  load->stopping = stopping;
  PrepareTask(&load->task, &RunSourceLoad, load);
}

// Waits for a load (running it here when no worker has begun it), writes
// what the reader printed, and rethrows what it threw. False when the file
// could not be read.
bool TakeSourceLoad(SourceLoad* load) {
  WaitTask(&load->task);
  // The reader's bitmap, freed on the worker, goes back to the system.
  ReleaseWorkersMemory();
  WriteCapturedOutput(&load->output);
  if (load->task.error) std::rethrow_exception(load->task.error);
  return load->loaded;
}

// Stage 5 reads every source a second time. A file that no longer has the
// size and colour mode of the first read was replaced meanwhile: composing
// it would misplace it, so the job fails instead. Takes the read of source
// i handed out before (or makes it now); null when it failed.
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
  }
  return image;
}

// Stage 1 after the load, on the calling thread (its loops on the pool):
// the working picture and its features at full-size positions. The source
// is released once reduced. Nothing when the picture is too elongated for a
// working picture: *elongated is set and the features are empty.
FeatureSet MakeFeatures(SourceLoad* load, bool* elongated) {
  const WorkingSize working = WorkingSizeOf(load->width, load->height);
  WorkingPicture picture = ReduceToWorkingPicture(std::move(load->raster), working);
  FeatureSet features;
  *elongated = !picture.gray;
  if (*elongated) {
    features.features.reset(NewArray<Feature>(0));
    return features;
  }
  picture.raster.reset();  // extraction needs the gray samples only
  features = ExtractFeatures(picture.gray.get(), working.width, working.height);
  picture.gray.reset();
  FeaturesToFullSize(working.scale, &features);
  return features;
}

// One pair of stage 2: matched and estimated; the transforms go straight
// into the job's table, entries (i, j) and (j, i) being the pair's own.
struct PairEstimate {
  PoolTask task;
  const FeatureSet* a = nullptr;
  const FeatureSet* b = nullptr;
  AffineTransform* backward = nullptr;
  AffineTransform* forward = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  int matches = 0;
  int inliers = -1;
};

void RunPairEstimate(void* context) {
  PairEstimate* pair = static_cast<PairEstimate*>(context);
  if (pair->stopping->load()) return;
  MatchPair* rawPairs = nullptr;
  pair->matches = MatchFeatures(pair->a->features.get(), pair->b->features.get(), pair->a->count,
                                pair->b->count, &rawPairs);
  std::unique_ptr<MatchPair[]> pairs(rawPairs);
  pair->inliers = EstimateTransform(pairs.get(), pair->matches, pair->backward, pair->forward);
}

// Pair (i, j), i < j, in the order of the pair stage.
std::size_t PairIndex(int i, int j, int n) {
  return static_cast<std::size_t>(i) * (2 * n - i - 1) / 2 + static_cast<std::size_t>(j - i - 1);
}

// Everything handed to the pool. Its destructor runs on every exit: it
// stops the tasks that have not begun and waits for those that have, so
// nothing runs on past the job and every result ahead is released unseen.
struct JobWork {
  explicit JobWork(int sources)
      : n(sources),
        load(new SourceLoad[static_cast<std::size_t>(sources)]),
        pairs(new PairEstimate[static_cast<std::size_t>(sources) * (sources - 1) / 2]),
        reload(new SourceLoad[static_cast<std::size_t>(sources)]) {}
  ~JobWork() {
    stopping.store(true);
    for (int i = 0; i < n; ++i) {
      DropTask(&load[i].task);
      DropTask(&reload[i].task);
    }
    const std::size_t pairCount = static_cast<std::size_t>(n) * (n - 1) / 2;
    for (std::size_t k = 0; k < pairCount; ++k) DropTask(&pairs[k].task);
  }
  JobWork(const JobWork&) = delete;
  JobWork& operator=(const JobWork&) = delete;

  int n;
  std::atomic<bool> stopping{false};
  std::unique_ptr<SourceLoad[]> load;         // stage 1, per source
  std::unique_ptr<PairEstimate[]> pairs;      // stage 2, PairIndex order
  std::unique_ptr<SourceLoad[]> reload;       // stage 5, per source
};

// Hands out the first read of source i.
void StartLoad(int i, JobWork* work) {
  if (i < work->n) SubmitTask(&work->load[i].task);
}

// Hands out the pairs (i, j) of every i < j once source j has its features.
void StartPairs(int j, JobTables* t, JobWork* work) {
  const int n = t->n;
  for (int i = 0; i < j; ++i) {
    PairEstimate& pair = work->pairs[PairIndex(i, j, n)];
    pair.a = &t->features[i];
    pair.b = &t->features[j];
    pair.backward = &t->pairTransforms[static_cast<size_t>(i) * n + j];
    pair.forward = &t->pairTransforms[static_cast<size_t>(j) * n + i];
    pair.stopping = &work->stopping;
    PrepareTask(&pair.task, &RunPairEstimate, &pair);
    SubmitTask(&pair.task);
  }
}

// Stage 1: for every source in list order, its load, the report, its
// features. The next sources are read while this one's features are made.
JobResult PrepareImages(const JobProgress& progress, const SourceList& sources, JobTables* t,
                        JobWork* work) {
  const int n = t->n;
  for (int i = 0; i < n; ++i) PrepareSourceLoad(&work->load[i], sources[i], &work->stopping);
  for (int i = 0; i < kSourcesReadAhead; ++i) StartLoad(i, work);
  for (int i = 0; i < n; ++i) {
    SourceLoad& load = work->load[i];
    if (!TakeSourceLoad(&load)) return JobResult::Failed;
    t->colorModes[i] = load.colorMode;
    if (i == 0 || load.resolution < t->minResolution) t->minResolution = load.resolution;
    if (!Report(progress, BandProgress(0, kProgressLoadEnd, i + 1, n))) return CancelJob();

    const std::int32_t width = load.width, height = load.height;
    t->widths[i] = width;
    t->heights[i] = height;
    std::printf("scRs: %f\n", WorkingSizeOf(width, height).scale);
    StartLoad(i + kSourcesReadAhead, work);
    bool elongated = false;
    t->features[i] = MakeFeatures(&load, &elongated);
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
    StartPairs(i, t, work);
  }
  return JobResult::Success;
}

// Stage 2: every pair matched and estimated, taken in pair order.
JobResult MatchPairs(const JobProgress& progress, JobTables* t, JobWork* work) {
  const int n = t->n;
  int overlapping = 0;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      PairEstimate& pair = work->pairs[PairIndex(i, j, n)];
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

// Stage 3: every connected picture placed in turn onto the reference r.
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

// A canvas-sized block filled with one byte value, filled by rows on the
// pool (which also maps its pages in parallel).
void FillInParallel(std::uint8_t* block, std::uint64_t bytes, std::uint8_t value) {
  ParallelFor(static_cast<std::int64_t>(bytes), 1 << 20, [=](std::int64_t first, std::int64_t end) {
    std::memset(block + first, value, static_cast<std::size_t>(end - first));
  });
}

// The next step of stage 5 from step b on that composes a picture, or n.
int NextComposedStep(const JobTables& t, int r, int b) {
  for (; b < t.n; ++b) {
    if (b == r) continue;
    const int w = t.placementOrder[b];
    if (w >= 0 && t.placementState[w] >= 0) return b;
  }
  return t.n;
}

// Hands out the second read of the picture of step b (if any).
void StartReload(const SourceList& sources, const JobTables& t, int r, int b, JobWork* work) {
  if (b >= t.n) return;
  const int w = b == r ? r : t.placementOrder[b];
  SourceLoad* load = &work->reload[w];
  PrepareSourceLoad(load, sources[w], &work->stopping);
  SubmitTask(&load->task);
}

JobResult RunStages(const JobProgress& progress, const MosaicTarget& target,
                    const SourceList& sources, bool autoCrop,
                    const ComposeObserver* composeObserver) {
  ScopedWorkerPool pool(JobThreadCount());
  JobTables t;
  t.n = static_cast<int>(sources.size());
  const int n = t.n;
  t.widths.assign(n, 0);
  t.heights.assign(n, 0);
  t.colorModes.assign(n, kColorModeUnset);
  t.features.resize(n);
  // The pair tables exist before stage 1: pairs start as soon as their
  // features are there.
  t.inlierMatrix.assign(static_cast<size_t>(n) * n, 0);
  t.pairTransforms.assign(static_cast<size_t>(n) * n, AffineTransform{});
  // Released before the tables, which its tasks write into.
  JobWork work(n);

  // Stage 1: preparation.
  JobResult result = PrepareImages(progress, sources, &t, &work);
  if (result != JobResult::Success) return result;

  // Stage 2: pairs.
  result = MatchPairs(progress, &t, &work);
  if (result != JobResult::Success) return result;

  // Stage 3: registration. The reference is read again meanwhile.
  const int r = ReferenceOf(t);
  StartReload(sources, t, r, r, &work);
  result = Register(progress, r, &t);
  if (result != JobResult::Success) return result;
  // The picture of the first step of stage 5 is read beside the reference.
  int b = NextComposedStep(t, r, 0);
  StartReload(sources, t, r, b, &work);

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
  FillInParallel(canvas->pixels, canvasPixels * 4, 0xFF);
  std::unique_ptr<std::uint8_t[]> mask(NewArray<std::uint8_t>(canvasPixels));
  FillInParallel(mask.get(), canvasPixels, 0);

  // Stage 5: the reference in place, then the others in placement order.
  // Each further picture is read while the one (or two) before it are
  // composed.
  const bool twoAhead = WorkerPoolThreads(CurrentWorkerPool()) >= kThreadsForTwoAhead;
  const Canvas composeCanvas = CanvasOver(canvas.get(), mask.get(), minX, minY);
  {
    UniqueRaster reference(ReloadSource(sources, r, t, &work.reload[r]));
    if (!reference) return JobResult::Failed;
    PlaceReferenceImage(reference.get(), composeCanvas);
    reference.reset();
    if (twoAhead) StartReload(sources, t, r, NextComposedStep(t, r, b + 1), &work);
    ReleaseWorkersMemory();
  }
  Quad composedOutline;
  QuadFromBounds(0, t.widths[r] - 1, 0, t.heights[r] - 1, &composedOutline);
  for (; b < n; b = NextComposedStep(t, r, b + 1)) {
    const int w = t.placementOrder[b];
    if (!Report(progress, BandProgress(kProgressRegisterEnd, kProgressComposeEnd, b, n)))
      return CancelJob();
    UniqueRaster image(ReloadSource(sources, w, t, &work.reload[w]));
    if (!image) return JobResult::Failed;
    // The picture goes once it is sampled; only then is the next one (or
    // the one two steps on) read.
    ComposeStep step;
    const bool sampled = SampleIntoStep(image.get(), t.mosaicToImage[w], composeCanvas,
                                        composedOutline, &step, composeObserver);
    image.reset();
    const int nextStep = NextComposedStep(t, r, b + 1);
    StartReload(sources, t, r, twoAhead ? NextComposedStep(t, r, nextStep + 1) : nextStep, &work);
    if (sampled) FinishComposeStep(&step, &composedOutline, composeObserver);
    ReleaseWorkersMemory();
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
