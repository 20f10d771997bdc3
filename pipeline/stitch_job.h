// The job behind one ImageStitching call: load, features, pairs,
// registration, canvas, composition, output.
#pragma once

#include <string>
#include <vector>

enum JobResult {
  Success = 0,
  Canceled = 1,
  Failed = -1,
  TooFewSources = -2,
  NoMatchingImages = -5,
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
int StitchJob(const JobProgress& progress, const std::string& outputPath,
              const SourceList& sources, bool autoCrop,
              const ComposeObserver* composeObserver = nullptr);
