/*
 * Cuts the pending text after its last line feed, or takes it whole on a flush, checks standard
 * error's share for the marker line, then writes it out and keeps the rest.
 */
#include "tools/stitch/relay_lines.h"

#include <cstring>

#include "tools/stitch/progress_display.h"

namespace {

constexpr char kNoMatchMarker[] = "##err_no_matching_images##";

bool IsMarker(const char* line, std::size_t length) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  // The length is compared first, so memcmp stays inside the line and a longer line holding the
  // marker does not count.
  return length == std::strlen(kNoMatchMarker) && std::memcmp(line, kNoMatchMarker, length) == 0;
}

}  // namespace

bool ForwardLines(RelayedStream* s, bool flushAll) {
  std::size_t end = flushAll ? s->pending.size() : s->pending.rfind('\n');
  if (end == std::string::npos) return false;
  // Steps past the line feed: with "ab\ncd" pending, end goes from 2 to 3 and "cd" stays.
  if (!flushAll) ++end;
  if (end == 0) return false;
  bool sawMarker = false;
  if (s->stream == 2) {
    std::size_t start = 0;
    while (start < end) {
      std::size_t stop = s->pending.find('\n', start);
      stop = (stop == std::string::npos || stop >= end) ? end : stop + 1;
      if (IsMarker(s->pending.data() + start, stop - start)) sawMarker = true;
      start = stop;
    }
  }
  WriteAroundProgress(s->saved, s->pending.data(), end);
  s->pending.erase(0, end);
  return sawMarker;
}
