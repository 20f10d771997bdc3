// Job results in test messages by name and number, not as raw bytes.
#pragma once

#include <ostream>

#include "pipeline/stitch_job.h"

inline void PrintTo(JobResult result, std::ostream* os) {
  const char* name = "?";
  switch (result) {
    case JobResult::Success: name = "Success"; break;
    case JobResult::Canceled: name = "Canceled"; break;
    case JobResult::Failed: name = "Failed"; break;
    case JobResult::TooFewSources: name = "TooFewSources"; break;
    case JobResult::NoMatchingImages: name = "NoMatchingImages"; break;
  }
  *os << name << " (" << static_cast<int>(result) << ")";
}
