// Whole-job timings per stage: runs the stitching job on a set of pictures
// and prints the wall time of each stage, measured between the job's
// progress reports (loading and features up to 30 %, pairs up to 50 %,
// registration up to 75 %, composition up to 99 %, output at 100 %).
//
//   bench_job [--crop] [--repeat N] [-o MOSAIC.png] IMAGE IMAGE...
//   /usr/bin/time -v build/bin/bench_job examples/arches_strip/0?.png   (peak memory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/stitch_job.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StageClock {
  Clock::time_point start;
  double seconds[5] = {0, 0, 0, 0, 0};
  Clock::time_point last;
};

int StageOf(int percent) {
  if (percent <= 30) return 0;
  if (percent < 50) return 1;
  if (percent <= 75) return 2;
  if (percent < 100) return 3;
  return 4;
}

bool OnProgress(void* context, int percent) {
  auto* clock = static_cast<StageClock*>(context);
  const Clock::time_point now = Clock::now();
  clock->seconds[StageOf(percent)] += std::chrono::duration<double>(now - clock->last).count();
  clock->last = now;
  return true;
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
  const char* names[5] = {"load+features", "pairs", "registration", "composition", "output"};
  for (int run = 0; run < repeat; ++run) {
    StageClock clock;
    clock.start = clock.last = Clock::now();
    const int result = StitchJob(JobProgress{&OnProgress, &clock}, output, sources, crop);
    const double total = std::chrono::duration<double>(Clock::now() - clock.start).count();
    std::fprintf(stderr, "run %d: result %d, total %.3f s\n", run + 1, result, total);
    for (int s = 0; s < 5; ++s) std::fprintf(stderr, "  %-14s %8.3f s\n", names[s], clock.seconds[s]);
  }
  if (!keep) std::remove(output.c_str());
  return 0;
}
