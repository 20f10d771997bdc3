// An exhausted heap anywhere in the job: the job catches it, says "Memory
// error" on standard error, ends with Failed and releases everything it
// held. This executable runs on the counting heap of limited_heap.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "pipeline/stitch_job.h"
#include "platform/worker_pool.h"
#include "tests/pipeline/job_result_print.h"
#include "tests/support/limited_heap.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

struct Outcome {
  JobResult result;
  std::string err;
  long leaked;       // blocks still allocated after the job
  long allocations;  // made by the job
};

// One job over the sources with at most `allowed` allocations (-1: no
// limit); standard output and error are captured.
Outcome RunJob(const SourceList& sources, const std::string& output, long allowed, bool refine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const long liveBefore = LiveBlocks(), madeBefore = AllocationsMade();
  LimitAllocations(allowed);
  JobResult result = JobResult::Success;
  bool threw = false;
  try {
    JobOptions options;
    options.autoCrop = true;
    options.refine = refine;
    result = StitchJob(JobProgress{nullptr, nullptr}, output, sources, options);
  } catch (...) {
    threw = true;
  }
  LimitAllocations(-1);
  const long leaked = LiveBlocks() - liveBefore, made = AllocationsMade() - madeBefore;
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(threw) << "the job let an exception out";
  return Outcome{result, err, leaked, made};
}

// On one thread, and on three, where the allocation that fails may be a
// worker's: its failure comes back to the job all the same; and with the
// refinement, whose patches and points are released too.
class StitchJobMemory : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(StitchJobMemory, ExhaustedHeapEndsWithMemoryErrorAndReleasesEverything) {
  const int threadCount = std::get<0>(GetParam());
  const bool refine = std::get<1>(GetParam());
  ScopedEnvironment threads(kThreadCountVariable, std::to_string(threadCount).c_str());
  const std::string dir = ScratchDir("StitchJobMemory_threads" + std::to_string(threadCount) +
                                     (refine ? "_refined" : ""));
  const RgbImage picture = TexturedImage(300, 180, 7);
  const SourceList sources = {dir + "/left.png", dir + "/right.png"};
  ASSERT_TRUE(WriteRgbPng(sources[0], Crop(picture, 0, 0, 190, 180)));
  ASSERT_TRUE(WriteRgbPng(sources[1], Crop(picture, 110, 0, 190, 180)));
  const std::string output = dir + "/mosaic.png";

  // A job with all the memory it wants gets through every stage. It is run
  // twice, so that what the C and C++ libraries allocate once per process
  // is not counted as the job's.
  ASSERT_EQ(RunJob(sources, output, -1, refine).result, JobResult::Success);
  const Outcome full = RunJob(sources, output, -1, refine);
  const long allocations = full.allocations;
  ASSERT_EQ(full.result, JobResult::Success);
  ASSERT_EQ(full.err, "");
  ASSERT_EQ(full.leaked, 0);
  ASSERT_GT(allocations, 50);

  // The heap running dry at points spread over the whole job, from its
  // first allocation to its last.
  std::vector<long> points = {0, 1, 2, 3, allocations - 1};
  for (int step = 1; step < 40; ++step) points.push_back(allocations * step / 40);
  for (long allowed : points) {
    const Outcome o = RunJob(sources, output, allowed, refine);
    EXPECT_EQ(o.result, JobResult::Failed) << "heap dry after " << allowed << " allocations";
    EXPECT_EQ(o.err, "Memory error\n") << "heap dry after " << allowed << " allocations";
    EXPECT_EQ(o.leaked, 0) << "heap dry after " << allowed << " allocations";
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, StitchJobMemory,
                         testing::Values(std::make_tuple(1, false), std::make_tuple(3, false),
                                         std::make_tuple(3, true)),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return "threads" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_refined" : "");
                         });

}  // namespace
