// The work a job hands to its worker pool ahead of the calling thread, and
// when: the reads of stage 1, the pairs of stage 2 and the second reads of
// stage 5.
//
// Every task writes only into its own record, or into table entries that
// nothing else touches until the task is taken; the calling thread takes
// the records in the order of a one-thread run, writes there what a reader
// printed on a worker (captured) and rethrows there what a task threw.
// With one thread every task runs when it is taken.
//
// Lifetime: the tasks read the paths of the source list and the features of
// the job's tables, and pair tasks write into the table of pair transforms.
// StopJobWork stops the tasks that have not begun and waits for those that
// have; the job calls it before it lets go of anything the tasks use, on
// every exit, so that work ahead of a cancellation or a failure is dropped
// unseen and released.
// Private to this folder and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "features/feature.h"
#include "geometry/affine_transform.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "platform/captured_output.h"
#include "pipeline/refine_placement.h"
#include "platform/worker_pool.h"

// Memory freed by the job is handed back to the system when two or more
// worker threads took part: an allocator with a heap per thread (glibc's)
// would otherwise keep every worker's freed blocks for that worker, reads
// landing on one worker and then another, and the job would hold far more
// than it uses. Called where large blocks were just freed (a reader's
// bitmap, a source, a step's records). One thread keeps its heap, and so
// do two: every read then runs on the one worker, whose free blocks the
// next read takes again, and the calling thread's next step takes the
// last step's, instead of having them handed back and faulted in again
// (the peak grows by at most the one worker's free blocks of a read).
void ReleaseWorkersMemory();

// ---- Reads ------------------------------------------------------------------

// A source read ahead: LoadPngRaster on the pool, with what the reader
// printed on a worker kept for the calling thread.
struct SourceLoad {
  PoolTask task;
  const std::string* path = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  // kAgain for stage 5's reads, whose pixels are compared with stage 1's.
  PngReading reading = PngReading::kFirst;
  UniqueRaster raster;  // taken by whoever uses the picture
  // Copied from the raster for the calling thread, so that it never looks
  // at the raster while a task takes it.
  bool loaded = false;
  std::int32_t width = 0, height = 0;
  std::int32_t resolution = 200;
  std::int32_t colorMode = kColorModeUnset;
  // PixelChecksum of the picture read, for comparing the two reads.
  std::uint64_t checksum = 0;
  CapturedOutput output;
};

// A fast checksum of a picture's pixels, taken as each source is read:
// stage 5 compares it with stage 1's, so that a source replaced between its
// two reads by another picture of the same size and colour mode is found.
// It guards against a file changed by mistake, not against a crafted one.
std::uint64_t PixelChecksum(const Raster& raster);

// Waits for a load (running it here when no worker has begun it), writes
// what the reader printed, and rethrows what it threw. False when the file
// could not be read.
bool TakeSourceLoad(SourceLoad* load);

// ---- Pairs ------------------------------------------------------------------

// One pair of stage 2: matched and estimated; the transforms go straight
// into the job's table, entries (i, j) and (j, i) being the pair's own.
struct PairEstimate {
  PoolTask task;
  const FeatureSet* a = nullptr;
  const FeatureSet* b = nullptr;
  AffineTransform* backward = nullptr;
  AffineTransform* forward = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  // Where the estimate's inlier points go, for the refinement; null when
  // the job does not refine.
  std::vector<MatchedPoint>* inlierPoints = nullptr;
  int matches = 0;
  int inliers = -1;
};

// Pair (i, j), i < j, in the order of the pair stage.
std::size_t PairIndex(int i, int j, int n);

// ---- Everything handed to the pool --------------------------------------------

struct JobWork {
  explicit JobWork(int sources);
  // Stops the work (StopJobWork) if the job has not.
  ~JobWork();
  JobWork(const JobWork&) = delete;
  JobWork& operator=(const JobWork&) = delete;

  int n;
  std::atomic<bool> stopping{false};
  std::unique_ptr<SourceLoad[]> load;     // stage 1, per source
  std::unique_ptr<PairEstimate[]> pairs;  // stage 2, PairIndex order
  std::unique_ptr<SourceLoad[]> reload;   // stage 5, per source
};

// Stops the tasks that have not begun and waits for those that have; then
// nothing of the work runs any more. Must be called on the calling thread
// before the sources or the tables the tasks use go. Idempotent.
void StopJobWork(JobWork* work);

// ---- Stage 1: the first reads, and the pairs as their features come -----------

// Sources read ahead in stage 1, counting the one being taken.
constexpr int kSourcesReadAhead = 3;

// Sets up the first read of every source; the paths stay the caller's.
void PrepareLoads(const std::vector<std::string>& sources, JobWork* work);
// Hands out the first read of source i (nothing past the last source).
void StartLoad(int i, JobWork* work);
// Hands out the pairs (i, j) of every i < j once source j has its features:
// features[i] and features[j] are read, pairTransforms (n x n) written at
// (i, j) and (j, i), and, when pairInliers is given (one entry per pair in
// PairIndex order), the pair's inlier points at its entry.
void StartPairs(int j, const FeatureSet* features, AffineTransform* pairTransforms,
                std::vector<MatchedPoint>* pairInliers, JobWork* work);

// ---- Stage 5: what is read when ------------------------------------------------

// Stage 5 composes its pictures in sequence: item 0 is the reference, item
// k >= 1 the picture of the k-th registration step that placed one, in step
// order. Each is read a second time ahead of its turn:
//   - item 0 when registration begins (only the reference is known then);
//   - item 1 when registration ends, read beside the reference;
//   - item k + ahead once item k has been sampled (or, for the reference,
//     placed) and its picture released,
// where ahead is 2 on kThreadsForTwoAhead threads or more, else 1. So no
// more than two pictures are held at once: the one being composed and the
// next, or, once the current one is released, the next two.
//
// Why not more, or always two: reading a picture takes longer than composing
// one on many threads, and one picture ahead would leave stage 5 waiting; on
// few threads composing takes longer, and a second picture ahead would only
// be held longer (on two threads it raised a job's peak by a picture).
constexpr int kThreadsForTwoAhead = 4;

// Where memory is short, one picture ahead, whatever the threads: in a
// 32-bit process whose canvas and mask (5 bytes a pixel) take more than
// this, a quarter of its address space, a second picture ahead (4 bytes a
// pixel of a source) is what the composition steps miss most.
constexpr std::uint64_t kCanvasBytesForOneAhead = std::uint64_t{512} << 20;

struct ComposeItem {
  int step;    // the registration step; the reference's own for item 0
  int source;  // the picture
};

struct ComposeSequence {
  int ahead = 1;  // pictures read ahead of the one being composed
  std::vector<ComposeItem> items;
};

// Reads one picture ahead when memory is short for a canvas of width x
// height pixels (see kCanvasBytesForOneAhead). Called before the pictures'
// releases hand out reads.
void FitReadAheadToCanvas(std::int64_t width, std::int64_t height, ComposeSequence* sequence);

enum class ComposeMoment {
  RegistrationBegins,
  RegistrationEnds,
  PictureReleased,  // of item `released`
};

// The sequence as far as it is known when registration begins: the
// reference alone, and the pictures read ahead on the current pool.
ComposeSequence ComposeSequenceOf(int reference);
// Appends the steps that composes once registration is done: step b
// (b != reference) composes when its image w = placementOrder[b] is
// chosen (w >= 0) and was not refused (placementState[w] >= 0).
void AppendComposedSteps(const std::int32_t* placementOrder, const std::int32_t* placementState,
                         int n, ComposeSequence* sequence);
// The item whose second read is handed out at `moment`, or -1 for none.
// The item may lie past the sequence's end; then nothing is read.
int ItemReadAt(ComposeMoment moment, int released, int ahead);
// Hands out the read that ItemReadAt names, if any.
void StartComposeRead(ComposeMoment moment, int released, const ComposeSequence& sequence,
                      const std::vector<std::string>& sources, JobWork* work);
