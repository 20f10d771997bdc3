// main() of the kernel benchmarks: the kernels run on a pool like a job's,
// IMAGESTITCHING_THREADS threads (1: none, the single-threaded kernels;
// default: the machine's hardware threads).
#pragma once

#include <benchmark/benchmark.h>

#include "platform/worker_pool.h"

#define IS_THREADED_BENCHMARK_MAIN()                     \
  int main(int argc, char** argv) {                      \
    benchmark::Initialize(&argc, argv);                  \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ScopedWorkerPool pool(JobThreadCount());             \
    benchmark::RunSpecifiedBenchmarks();                 \
    benchmark::Shutdown();                               \
    return 0;                                            \
  }
