/*
 * Runs picture reads and pair estimates as pool tasks, and decides which picture is read again at
 * which moment of composing. Each task gets a record that is filled in before it is submitted, and
 * its results stay there or go to table entries the record points at. All tasks watch one stopping
 * flag, which makes those that begin late return without work. The second reads follow a sequence
 * that starts with the reference and grows once the placed steps are known.
 */
#include "pipeline/job_work.h"

#include <cstring>
#include <exception>
#include <memory>

#include "geometry/estimate_transform.h"
#include "geometry/match_features.h"
#include "image/png_io.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"

void ReleaseWorkersMemory() {
  if (WorkerPoolThreads(CurrentWorkerPool()) > 2) ReleaseFreeHeapMemory();
}

namespace {

void RunSourceLoad(void* context) {
  SourceLoad* load = static_cast<SourceLoad*>(context);
  // A stopped read leaves loaded false, the same result as a file that could not be read.
  if (load->stopping->load()) return;
  // On the calling thread nothing is captured, since the output is already in its right order
  // there.
  ScopedOutputCapture capture(OnWorkerThread() ? &load->output : nullptr);
  load->raster.reset(LoadPngRaster(*load->path, &load->resolution, &load->colorMode, load->reading));
  load->loaded = load->raster != nullptr;
  if (load->loaded) {
    load->width = load->raster->width;
    load->height = load->raster->height;
    load->checksum = PixelChecksum(*load->raster);
  }
}

void PrepareSourceLoad(SourceLoad* load, const std::string& path, PngReading reading,
                       const std::atomic<bool>* stopping) {
  // Only the address is kept, so the string must stay in place until the task is done or dropped.
  load->path = &path;
  load->reading = reading;
  load->stopping = stopping;
  PrepareTask(&load->task, &RunSourceLoad, load);
}

void RunPairEstimate(void* context) {
  PairEstimate* pair = static_cast<PairEstimate*>(context);
  if (pair->stopping->load()) return;
  MatchPair* rawPairs = nullptr;
  pair->matches = MatchFeatures(pair->a->features.get(), pair->b->features.get(), pair->a->count,
                                pair->b->count, &rawPairs);
  // Owned before the estimate runs, so the matches are freed even if it throws.
  std::unique_ptr<MatchPair[]> pairs(rawPairs);
  pair->inliers = EstimateTransform(pairs.get(), pair->matches, pair->backward, pair->forward);
  // Without inliers the caller's entry is left as it was.
  if (pair->inlierPoints && pair->inliers > 0)
    *pair->inlierPoints = InlierPoints(pairs.get(), pair->matches, *pair->forward);
}

std::size_t PairCount(int n) { return static_cast<std::size_t>(n) * (n - 1) / 2; }

}  // namespace

std::uint64_t PixelChecksum(const Raster& raster) {
  // Four lanes over the pixels, eight bytes at a time, each word mixed in
  // by xor, an odd multiplier and a shift; the lanes and the length are
  // mixed together at the end. About as fast as the memory reads.
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
  const std::uint8_t* bytes = raster.pixels;
  const std::size_t count = static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 4;
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  std::size_t at = 0;
  // Whole blocks of 32 bytes go through the lanes and the rest through the byte loop below: a 3 x
  // 3 picture has 36 bytes, one block and 4 single bytes.
  for (; at + 32 <= count; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      // Copying the word avoids any demand on the alignment of the pixels.
      std::memcpy(&word, bytes + at + 8 * lane, 8);
      // The xor, the odd multiplier and the shift can each be undone, so a change in a single word
      // always changes its lane.
      const std::uint64_t mixed = (lanes[lane] ^ word) * kOdd;
      lanes[lane] = mixed ^ (mixed >> 29);
    }
  }
  std::uint64_t sum = count;
  for (; at < count; ++at) sum = (sum ^ bytes[at]) * kOdd;
  for (const std::uint64_t lane : lanes) {
    sum = (sum ^ lane) * kOdd;
    sum ^= sum >> 32;
  }
  return sum;
}

bool TakeSourceLoad(SourceLoad* load) {
  WaitTask(&load->task);
  // The reader's bitmap, freed on the worker, goes back to the system.
  ReleaseWorkersMemory();
  // Written before the rethrow, so that what the reader printed ahead of a failure still appears.
  WriteCapturedOutput(&load->output);
  if (load->task.error) std::rethrow_exception(load->task.error);
  return load->loaded;
}

// Row i starts after the pairs of all smaller i. With n = 4, pair (1, 3) gives 1 * 6 / 2 + 1 = 4,
// after (0, 1), (0, 2), (0, 3) and (1, 2). The product is always even, so halving it is exact.
std::size_t PairIndex(int i, int j, int n) {
  return static_cast<std::size_t>(i) * (2 * n - i - 1) / 2 + static_cast<std::size_t>(j - i - 1);
}

JobWork::JobWork(int sources)
    : n(sources),
      load(new SourceLoad[static_cast<std::size_t>(sources)]),
      pairs(new PairEstimate[PairCount(sources)]),
      reload(new SourceLoad[static_cast<std::size_t>(sources)]) {}

JobWork::~JobWork() { StopJobWork(this); }

void StopJobWork(JobWork* work) {
  // Set before any task is dropped, so that one beginning meanwhile returns at once. The loops
  // visit every record, also those whose task was never prepared.
  work->stopping.store(true);
  for (int i = 0; i < work->n; ++i) {
    DropTask(&work->load[i].task);
    DropTask(&work->reload[i].task);
  }
  const std::size_t pairCount = PairCount(work->n);
  for (std::size_t k = 0; k < pairCount; ++k) DropTask(&work->pairs[k].task);
}

void PrepareLoads(const std::vector<std::string>& sources, JobWork* work) {
  // StartLoad only submits, so this must have run first.
  for (int i = 0; i < work->n; ++i) PrepareSourceLoad(&work->load[i], sources[i], PngReading::kFirst, &work->stopping);
}

void StartLoad(int i, JobWork* work) {
  if (i < work->n) SubmitTask(&work->load[i].task);
}

void StartPairs(int j, const FeatureSet* features, AffineTransform* pairTransforms,
                std::vector<MatchedPoint>* pairInliers, JobWork* work) {
  const int n = work->n;
  for (int i = 0; i < j; ++i) {
    PairEstimate& pair = work->pairs[PairIndex(i, j, n)];
    pair.a = &features[i];
    pair.b = &features[j];
    // The table is row-major: with n = 4, pair (1, 3) writes backward to entry 7 and forward to
    // entry 13.
    pair.backward = &pairTransforms[static_cast<std::size_t>(i) * n + j];
    pair.forward = &pairTransforms[static_cast<std::size_t>(j) * n + i];
    pair.stopping = &work->stopping;
    pair.inlierPoints = pairInliers ? &pairInliers[PairIndex(i, j, n)] : nullptr;
    PrepareTask(&pair.task, &RunPairEstimate, &pair);
    SubmitTask(&pair.task);
  }
}

ComposeSequence ComposeSequenceOf(int reference) {
  ComposeSequence sequence;
  sequence.ahead = WorkerPoolThreads(CurrentWorkerPool()) >= kThreadsForTwoAhead ? 2 : 1;
  sequence.items.push_back(ComposeItem{reference, reference});
  return sequence;
}

void FitReadAheadToCanvas(std::int64_t width, std::int64_t height, ComposeSequence* sequence) {
  // Its pixels and its mask; beyond 32 bits, too large in any case.
  bool fits = false;
  const std::uint64_t bytes = CheckedCount(width, height, 5, &fits);
  // For example, 10000 x 10000 pixels take 500,000,000 bytes and stay below the limit of
  // 536,870,912, while 11000 x 10000 exceed it. Lowering ahead between releases would hand out an
  // item twice: release 0 with 2 ahead and release 1 with 1 ahead both name item 2.
  if (sizeof(void*) == 4 && (!fits || bytes > kCanvasBytesForOneAhead)) sequence->ahead = 1;
}

void AppendComposedSteps(const std::int32_t* placementOrder, const std::int32_t* placementState,
                         int n, ComposeSequence* sequence) {
  // Item 0 must already be there, as ComposeSequenceOf leaves it.
  const int reference = sequence->items[0].source;
  for (int b = 0; b < n; ++b) {
    if (b == reference) continue;
    const int w = placementOrder[b];
    // The order is indexed by step and the state by picture; w is tested first because a negative
    // one must not index the state.
    if (w >= 0 && placementState[w] >= 0) sequence->items.push_back(ComposeItem{b, w});
  }
}

// With two ahead, releases 0, 1, 2 name items 2, 3, 4; with one ahead they name none, 2, 3.
// Together with items 0 and 1 from registration, each item is named once.
int ItemReadAt(ComposeMoment moment, int released, int ahead) {
  switch (moment) {
    case ComposeMoment::RegistrationBegins:
      return 0;
    case ComposeMoment::RegistrationEnds:
      return 1;
    case ComposeMoment::PictureReleased:
      // With one ahead, the reference's release hands out nothing: item 1
      // was handed out when registration ended.
      return released + ahead >= 2 ? released + ahead : -1;
  }
  return -1;
}

void StartComposeRead(ComposeMoment moment, int released, const ComposeSequence& sequence,
                      const std::vector<std::string>& sources, JobWork* work) {
  const int item = ItemReadAt(moment, released, sequence.ahead);
  // Near the end of the sequence the named item does not exist, and the last releases start no
  // read.
  if (item < 0 || item >= static_cast<int>(sequence.items.size())) return;
  const int w = sequence.items[static_cast<std::size_t>(item)].source;
  SourceLoad* load = &work->reload[w];
  PrepareSourceLoad(load, sources[static_cast<std::size_t>(w)], PngReading::kAgain, &work->stopping);
  SubmitTask(&load->task);
}
