// Whole-job timings per stage: runs the stitching job on a set of pictures
// and prints the wall time between the job's progress reports. A report
// follows the work of its stage (loading and features of image i up to
// 30 %, a row of pairs up to 50 %, a registration step up to 75 %), except
// in composition, where the report of a step comes before the picture is
// composed: the time up to the next report (or 100 %) is that picture's
// composition, and the last interval also holds the writing of the file.
// The job writes its mosaic as the plug-in's call does: into an open stream
// with the fastest settings (an anonymous temporary file, or MOSAIC.png).
//
// After each run a "summary" line gives the stages proper, as key=value
// pairs in seconds (scripts/bench.sh reads it):
//   load_features  start to the last "features_number" line, the end of
//                  preparation (the report of an image comes before its
//                  features are computed, so reports cannot tell)
//   pairs, registration  up to the last report of the stage
//   compose        canvas, reference and composition steps, up to the
//                  start of the PNG writer
//   png_write      the PNG writer, from its creation to its release
//   total          the whole job
//   png_read_load, png_read_compose  time inside the job's source reads
//                  (LoadPngRaster: the file read, its checksum and the
//                  picture made of it) during preparation and during
//                  composition, summed over readers
// On Linux the reads and the PNG writer are timed through the linker's
// --wrap (see CMakeLists.txt): of LoadPngRaster, the one entry of every
// source read whichever reader decodes the file (plain RGB photos never
// reach libpng), and of libpng's writer create and destroy calls; where
// that is missing the png_* figures are absent and compose holds the write.
//
//   bench_job [--crop[=largest]] [--exposure[=gains]] [--repeat N] [-o MOSAIC.png] IMAGE IMAGE...
//   /usr/bin/time -v build/bin/bench_job examples/arches_strip/0?.png   (peak memory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "pipeline/plugin_protocol.h"
#include "pipeline/stitch_job.h"

#ifdef IS_BENCH_PNG_HOOKS
#include <png.h>

#include "image/png_io.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct StageClock {
  Clock::time_point start;
  Clock::time_point last;
  std::vector<std::pair<int, double>> intervals;  // report, seconds since the one before
  std::vector<Clock::time_point> reports;         // when each report came
};

bool OnProgress(void* context, int percent) {
  auto* clock = static_cast<StageClock*>(context);
  const Clock::time_point now = Clock::now();
  clock->intervals.emplace_back(percent, Between(clock->last, now));
  clock->reports.push_back(now);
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

// What happened when, besides the reports: PNG readers and writers (start
// and end) and the job's "features_number" lines. Filled from any thread.
struct Span {
  bool write;
  Clock::time_point start, end;
};
struct Timeline {
  std::mutex lock;
  std::vector<Span> spans;
  std::vector<Clock::time_point> featureLines;
};
Timeline timeline;

#ifdef IS_BENCH_PNG_HOOKS
std::map<const void*, Clock::time_point> openCoders;

void CoderCreated(const void* coder) {
  if (!coder) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(timeline.lock);
  openCoders[coder] = now;
}

void CoderDestroyed(const void* coder, bool write) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(timeline.lock);
  const auto found = openCoders.find(coder);
  if (found == openCoders.end()) return;
  timeline.spans.push_back(Span{write, found->second, now});
  openCoders.erase(found);
}
#endif

// Copies the job's standard output through, noting when each
// "features_number" line arrives. The stream is made line-buffered, so a
// line arrives when it is printed.
struct OutputWatch {
  int savedOutput = -1;
  std::thread reader;

  bool Start() {
    int ends[2];
    if (pipe(ends) != 0) return false;
    std::fflush(stdout);
    savedOutput = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    const int readEnd = ends[0], passOn = savedOutput;
    reader = std::thread([readEnd, passOn] {
      static const char kMarker[] = "features_number[";
      std::string line;
      char buffer[4096];
      for (;;) {
        const ssize_t got = read(readEnd, buffer, sizeof buffer);
        if (got <= 0) break;
        const Clock::time_point now = Clock::now();
        for (ssize_t i = 0; i < got; ++i) {
          line.push_back(buffer[i]);
          if (buffer[i] != '\n') continue;
          if (line.compare(0, sizeof kMarker - 1, kMarker) == 0) {
            std::lock_guard<std::mutex> hold(timeline.lock);
            timeline.featureLines.push_back(now);
          }
          line.clear();
        }
        for (ssize_t done = 0; done < got;) {
          const ssize_t put = write(passOn, buffer + done, got - done);
          if (put <= 0) break;
          done += put;
        }
      }
      close(readEnd);
    });
    return true;
  }

  void Stop() {
    if (savedOutput < 0) return;
    std::fflush(stdout);
    dup2(savedOutput, STDOUT_FILENO);  // closes the pipe's last write end
    close(savedOutput);
    reader.join();
  }
};

// The summary line of one run of n sources, from its reports and timeline.
void PrintSummary(const StageClock& clock, Clock::time_point end, std::size_t n) {
  const std::vector<Clock::time_point>& r = clock.reports;
  // Preparation reports n times, the pair stage n - 1 times, registration n times.
  if (r.size() < 3 * n - 1) {
    std::fprintf(stderr, "summary incomplete\n");
    return;
  }
  const Clock::time_point pairsEnd = r[2 * n - 2], registrationEnd = r[3 * n - 2];
  std::lock_guard<std::mutex> hold(timeline.lock);
  // The last features line of this run; without one, the last report of
  // preparation (which misses the features of the last image).
  Clock::time_point prepared = r[n - 1];
  for (const Clock::time_point& t : timeline.featureLines)
    if (t >= clock.start && t <= pairsEnd) prepared = t;
  double readLoad = 0, readCompose = 0, write = 0;
  Clock::time_point writeStart = end;
  bool writeSeen = false;
  for (const Span& s : timeline.spans) {
    if (s.start < clock.start) continue;
    if (s.write) {
      write += Between(s.start, s.end);
      if (s.start < writeStart) writeStart = s.start;
      writeSeen = true;
    } else if (s.start < registrationEnd) {
      readLoad += Between(s.start, s.end);
    } else {
      readCompose += Between(s.start, s.end);
    }
  }
  std::fprintf(stderr, "summary load_features=%.3f pairs=%.3f registration=%.3f compose=%.3f", Between(clock.start, prepared),
               Between(prepared, pairsEnd), Between(pairsEnd, registrationEnd), Between(registrationEnd, writeStart));
  if (writeSeen)
    std::fprintf(stderr, " png_write=%.3f png_read_load=%.3f png_read_compose=%.3f", write, readLoad, readCompose);
  std::fprintf(stderr, " total=%.3f\n", Between(clock.start, end));
}

}  // namespace

#ifdef IS_BENCH_PNG_HOOKS
// The linker sends the library's calls of these libpng functions here.
extern "C" {
png_structp __real_png_create_write_struct_2(png_const_charp, png_voidp, png_error_ptr, png_error_ptr, png_voidp,
                                             png_malloc_ptr, png_free_ptr);
void __real_png_destroy_write_struct(png_structpp, png_infopp);

// LoadPngRaster(const std::string&, std::int32_t*, std::int32_t*,
// PngReading) by its mangled name, which the linker wraps (GCC's and Clang's C++ ABI).
Raster* __real__Z13LoadPngRasterRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiS7_10PngReading(
    const std::string&, std::int32_t*, std::int32_t*, PngReading);
Raster* __wrap__Z13LoadPngRasterRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiS7_10PngReading(
    const std::string& path, std::int32_t* resolution, std::int32_t* colorMode, PngReading reading) {
  const Clock::time_point start = Clock::now();
  struct Record {
    Clock::time_point start;
    ~Record() {
      const Clock::time_point end = Clock::now();
      std::lock_guard<std::mutex> hold(timeline.lock);
      timeline.spans.push_back(Span{false, start, end});
    }
  } record{start};  // also when the read throws
  return __real__Z13LoadPngRasterRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiS7_10PngReading(
      path, resolution, colorMode, reading);
}

// The library creates its writers with allocation functions of its own,
// through the _2 form.
png_structp __wrap_png_create_write_struct_2(png_const_charp version, png_voidp errorPointer, png_error_ptr onError,
                                             png_error_ptr onWarning, png_voidp heap, png_malloc_ptr allocate,
                                             png_free_ptr release) {
  png_structp coder =
      __real_png_create_write_struct_2(version, errorPointer, onError, onWarning, heap, allocate, release);
  CoderCreated(coder);
  return coder;
}
void __wrap_png_destroy_write_struct(png_structpp coder, png_infopp info) {
  const void* key = coder ? *coder : nullptr;
  __real_png_destroy_write_struct(coder, info);
  CoderDestroyed(key, true);
}
}
#endif

int main(int argc, char** argv) {
  // Before any output: every line of the job goes out when it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  JobOptions options;
  int repeat = 1;
  std::vector<std::string> images;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crop") == 0) {
      options.autoCrop = true;
    } else if (std::strcmp(argv[i], "--crop=largest") == 0) {
      options.autoCrop = true;
      options.crop = CropRule::Largest;
    } else if (std::strcmp(argv[i], "--exposure") == 0) {
      options.exposure = true;
      options.wideToneBand = true;
    } else if (std::strcmp(argv[i], "--exposure=gains") == 0) {
      options.exposure = true;  // without the blend's third band
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else {
      images.push_back(argv[i]);
    }
  }
  if (images.size() < 2 || repeat < 1) {
    std::fprintf(stderr, "usage: bench_job [--crop[=largest]] [--exposure[=gains]] [--repeat N] [-o MOSAIC.png] IMAGE IMAGE...\n");
    return 2;
  }
  // The job numbers its sources from the last argument of the call.
  SourceList sources(images.rbegin(), images.rend());
  // Like the plug-in's call, the job writes into an open stream with the
  // fastest settings: an anonymous temporary file, or MOSAIC.png with -o.
  std::FILE* stream = output.empty() ? std::tmpfile() : std::fopen(output.c_str(), "w+b");
  if (!stream) {
    std::fprintf(stderr, "bench_job: cannot open %s\n", output.empty() ? "a temporary file" : output.c_str());
    return 1;
  }
  OutputWatch watch;
  const bool watching = watch.Start();
  for (int run = 0; run < repeat; ++run) {
    StageClock clock;
    clock.start = clock.last = Clock::now();
    std::rewind(stream);
    const JobResult result = StitchJob(JobProgress{&OnProgress, &clock},
                                       JobOutput{stream, FastestPngWriteOptions()}, sources, options);
    std::fflush(stdout);
    const Clock::time_point end = Clock::now();
    std::fprintf(stderr, "run %d: result %d, total %.3f s\n", run + 1, static_cast<int>(result),
                 Between(clock.start, end));
    int previous = 0;
    for (const auto& [percent, seconds] : clock.intervals) {
      std::fprintf(stderr, "  %3d %%  %8.3f s  %s\n", percent, seconds, StageName(percent, previous));
      previous = percent;
    }
    if (result == JobResult::Success) PrintSummary(clock, end, sources.size());
  }
  if (watching) watch.Stop();
  std::fclose(stream);
  return 0;
}
