// Whole-job timings per stage: runs the stitching job on a set of pictures
// and prints the wall time between the job's progress reports. A report
// follows the work of its stage (loading and features of image i up to
// 30 %, a row of pairs up to 50 %, a registration step up to 75 %), except
// in composition, where the report of a step comes before the picture is
// composed: the time up to the next report (or 100 %) is that picture's
// composition, and the last interval also holds the writing of the file.
//
//   bench_job [--crop] [--repeat N] [-o MOSAIC.png] IMAGE IMAGE...
//   /usr/bin/time -v build/bin/bench_job examples/arches_strip/0?.png   (peak memory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/plugin_protocol.h"
#include "pipeline/stitch_job.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StageClock {
  Clock::time_point start;
  Clock::time_point last;
  std::vector<std::pair<int, double>> intervals;  // report, seconds since the one before
};

bool OnProgress(void* context, int percent) {
  auto* clock = static_cast<StageClock*>(context);
  const Clock::time_point now = Clock::now();
  clock->intervals.emplace_back(percent, std::chrono::duration<double>(now - clock->last).count());
  clock->last = now;
  return true;
}

// A report on the end of the registration band after one there already
// opens composition.
const char* StageName(int percent, int previous) {
  switch (StageOfProgress(percent)) {
    case JobStage::Loading: return "load+features";
    case JobStage::Matching: return "pairs";
    case JobStage::Registering:
      if (previous < kProgressRegisterEnd) return "registration";
      break;
    case JobStage::Composing: break;
    case JobStage::Writing: return "compose last picture + write";
  }
  return "compose (before: reference, then previous picture)";
}

}  // namespace

int main(int argc, char** argv) {
  bool crop = false;
  int repeat = 1;
  std::vector<std::string> images;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crop") == 0) {
      crop = true;
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else {
      images.push_back(argv[i]);
    }
  }
  if (images.size() < 2 || repeat < 1) {
    std::fprintf(stderr, "usage: bench_job [--crop] [--repeat N] [-o MOSAIC.png] IMAGE IMAGE...\n");
    return 2;
  }
  // The job numbers its sources from the last argument of the call.
  SourceList sources(images.rbegin(), images.rend());
  const bool keep = !output.empty();
  if (!keep)
    output = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_job_mosaic.png";
  for (int run = 0; run < repeat; ++run) {
    StageClock clock;
    clock.start = clock.last = Clock::now();
    const JobResult result = StitchJob(JobProgress{&OnProgress, &clock}, output, sources, crop);
    const double total = std::chrono::duration<double>(Clock::now() - clock.start).count();
    std::fprintf(stderr, "run %d: result %d, total %.3f s\n", run + 1, static_cast<int>(result),
                 total);
    int previous = 0;
    for (const auto& [percent, seconds] : clock.intervals) {
      std::fprintf(stderr, "  %3d %%  %8.3f s  %s\n", percent, seconds, StageName(percent, previous));
      previous = percent;
    }
  }
  if (!keep) std::remove(output.c_str());
  return 0;
}
