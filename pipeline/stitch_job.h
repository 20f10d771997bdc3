// The job behind one ImageStitching call: load, features, pairs,
// registration, canvas, composition, output.
#pragma once

#include <string>
#include <vector>

// How a job ended: 0 success, positive for cancellation, negative for
// failures.
enum class JobResult {
  Success = 0,
  Canceled = 1,           // a progress report answered cancel
  Failed = -1,            // a source could not be read, or memory ran out
  TooFewSources = -2,     // fewer than two sources
  NoMatchingImages = -5,  // no pair of sources overlaps
};

// Entry 0 is the last path argument of the call.
using SourceList = std::vector<std::string>;

// Where the job sends its progress. report returns false to cancel.
struct JobProgress {
  bool (*report)(void* context, int percent);
  void* context;
};

struct ComposeObserver;

// Writes the mosaic as a PNG file at outputPath (UTF-8). Never throws. An
// inspection tool may pass an observer of the composition steps.
JobResult StitchJob(const JobProgress& progress, const std::string& outputPath,
                    const SourceList& sources, bool autoCrop,
                    const ComposeObserver* composeObserver = nullptr);
