// Lines for the standard streams from work that runs on a worker thread.
// Only the calling thread writes to the streams: while a capture is
// installed on a thread, WriteDiagnostic keeps the text there, and the
// calling thread later writes it out with WriteCapturedOutput at the place
// where the single-threaded program writes it, so both streams carry the
// same bytes in the same order. Without a capture the text goes to its
// stream at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct CapturedOutput {
  // The texts in the order they came: for each, one byte naming the stream
  // ('o' standard output, 'e' standard error), the length as the bytes of a
  // size_t, the text.
  std::string entries;
  // A text could not be kept for want of memory.
  bool incomplete = false;
};

// Makes capture this thread's capture for the scope; nullptr installs none.
struct ScopedOutputCapture {
  explicit ScopedOutputCapture(CapturedOutput* capture);
  ~ScopedOutputCapture();
  ScopedOutputCapture(const ScopedOutputCapture&) = delete;
  ScopedOutputCapture& operator=(const ScopedOutputCapture&) = delete;
  CapturedOutput* previous;
};

// True while a capture is installed on this thread.
bool OutputCaptured();

// Writes text to stream (stdout or stderr), or keeps it in this thread's
// capture. Never throws; a text the capture cannot keep marks it
// incomplete.
void WriteDiagnostic(std::FILE* stream, const char* text, std::size_t length);
void WriteDiagnostic(std::FILE* stream, const char* text);

// Writes the captured texts to their streams in order and empties the
// capture. Throws std::bad_alloc afterwards when the capture is incomplete:
// the lines cannot be given as they were, for want of memory.
void WriteCapturedOutput(CapturedOutput* capture);
