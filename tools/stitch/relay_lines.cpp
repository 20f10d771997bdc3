/*
 * Passes relayed text on in whole lines. ForwardLines cuts the finished part off a stream's
 * pending text, looks for the no-match marker and swaps staged paths when it is standard error's,
 * then hands it to Forward, which writes it and remembers the first error per stream.
 */
#include "tools/stitch/relay_lines.h"

#include <cstring>

#include "pipeline/plugin_protocol.h"
#include "tools/stitch/progress_display.h"

namespace {

// The whole line must equal the marker once its line ending, "\n" or "\r\n", is off.
bool IsMarker(const char* line, std::size_t length) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return length == std::strlen(kNoMatchMarker) && std::memcmp(line, kNoMatchMarker, length) == 0;
}

std::vector<StagedName>& StagedNames() {
  static std::vector<StagedName> names;
  return names;
}

// A line of standard error with every staged copy's path replaced by its
// photo's.
std::string Renamed(std::string line) {
  for (const StagedName& name : StagedNames()) {
    if (name.copy.empty()) continue;
    // The search resumes behind the inserted path, so a photo path containing the copy's cannot
    // loop forever.
    for (std::size_t at = line.find(name.copy); at != std::string::npos;
         at = line.find(name.copy, at + name.photo.size()))
      line.replace(at, name.copy.size(), name.photo);
  }
  return line;
}

// The first failed write of each stream's text.
int gWriteErrors[3] = {0, 0, 0};

void Forward(RelayedStream* s, const char* data, std::size_t length) {
  const int error = WriteAroundProgress(s->saved, data, length);
  if (error != 0 && s->stream >= 1 && s->stream <= 2 && gWriteErrors[s->stream] == 0)
    gWriteErrors[s->stream] = error;
}

}  // namespace

int RelayWriteError(int stream) { return stream >= 1 && stream <= 2 ? gWriteErrors[stream] : 0; }

void SetStagedNames(std::vector<StagedName> names) { StagedNames().swap(names); }

bool ForwardLines(RelayedStream* s, bool flushAll) {
  // With "ab\ncd" pending, rfind gives 2 and end becomes 3: "ab\n" goes out, "cd" waits.
  std::size_t end = flushAll ? s->pending.size() : s->pending.rfind('\n');
  if (end == std::string::npos) return false;
  if (!flushAll) ++end;
  if (end == 0) return false;
  bool sawMarker = false;
  if (s->stream == 2) {
    std::size_t start = 0;
    while (start < end) {
      std::size_t stop = s->pending.find('\n', start);
      // When flushing, a last line without a newline stops at end.
      stop = (stop == std::string::npos || stop >= end) ? end : stop + 1;
      if (IsMarker(s->pending.data() + start, stop - start)) sawMarker = true;
      start = stop;
    }
  }
  if (s->stream == 2 && !StagedNames().empty()) {
    const std::string text = Renamed(s->pending.substr(0, end));
    Forward(s, text.data(), text.size());
    s->pending.erase(0, end);
    return sawMarker;
  }
  Forward(s, s->pending.data(), end);
  // Erased even after a failed write, so that text is not retried.
  s->pending.erase(0, end);
  return sawMarker;
}
