/*
 * Holds back a thread's diagnostic text and replays it later. ScopedOutputCapture sets the
 * thread-local tCapture, WriteDiagnostic appends records there, and WriteCapturedOutput parses
 * them. Writer and parser share one record layout and must change together.
 */
#include "platform/captured_output.h"

#include <cstring>
#include <new>

#include "platform/worker_pool.h"

namespace {

IS_THREAD_LOCAL CapturedOutput* tCapture = nullptr;

constexpr char kStandardOutput = 'o';
constexpr char kStandardError = 'e';
constexpr std::size_t kLengthBytes = sizeof(std::size_t);

}  // namespace

ScopedOutputCapture::ScopedOutputCapture(CapturedOutput* capture) : previous(tCapture) {
  tCapture = capture;
}

// Restoring the previous capture lets scopes nest.
ScopedOutputCapture::~ScopedOutputCapture() { tCapture = previous; }

bool OutputCaptured() { return tCapture != nullptr; }

void WriteDiagnostic(std::FILE* stream, const char* text, std::size_t length) {
  CapturedOutput* capture = tCapture;
  // Other streams bypass the capture, as the tag byte names only these two.
  if (capture == nullptr || (stream != stdout && stream != stderr)) {
    std::fwrite(text, 1, length, stream);
    return;
  }
  char head[1 + kLengthBytes];
  head[0] = stream == stdout ? kStandardOutput : kStandardError;
  // Low byte first: length 300 is stored as 44, 1, then zeros.
  for (std::size_t k = 0; k < kLengthBytes; ++k) head[1 + k] = static_cast<char>(length >> (8 * k));
  try {
    // Reserving the whole record first keeps a failed allocation from leaving half a record, which
    // would derail the parser.
    capture->entries.reserve(capture->entries.size() + sizeof head + length);
    capture->entries.append(head, sizeof head);
    capture->entries.append(text, length);
  } catch (...) {
    capture->incomplete = true;
  }
}

void WriteDiagnostic(std::FILE* stream, const char* text) {
  WriteDiagnostic(stream, text, std::strlen(text));
}

void WriteCapturedOutput(CapturedOutput* capture) {
  const std::string& e = capture->entries;
  std::size_t at = 0;
  while (at + 1 + kLengthBytes <= e.size()) {
    std::FILE* stream = e[at] == kStandardOutput ? stdout : stderr;
    std::size_t length = 0;
    for (std::size_t k = 0; k < kLengthBytes; ++k)
      length |= static_cast<std::size_t>(static_cast<unsigned char>(e[at + 1 + k])) << (8 * k);
    at += 1 + kLengthBytes;
    std::fwrite(e.data() + at, 1, length, stream);
    at += length;
  }
  capture->entries.clear();
  // The flag is reset before the throw, so the capture can be reused.
  if (capture->incomplete) {
    capture->incomplete = false;
    throw std::bad_alloc();
  }
}
