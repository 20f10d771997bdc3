#include "pipeline/stitch_job.h"

// Placeholder until the job lands.
int StitchJob(const JobProgress&, const std::string&, const SourceList& sources, bool) {
  return sources.size() < 2 ? TooFewSources : NoMatchingImages;
}
