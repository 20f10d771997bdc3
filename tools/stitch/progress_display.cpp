#include "tools/stitch/progress_display.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "pipeline/plugin_protocol.h"

namespace {

constexpr int kBarWidth = 30;

struct DisplayState {
  std::mutex lock;
  bool quiet = false;
  bool bar = false;       // draw a bar (terminal, not quiet)
  bool barOpen = false;   // a bar is drawn and its line not yet ended
  int lastPercent = -1;
  int terminalFd = -1;    // -1: standard error
};

DisplayState& Display() {
  static DisplayState state;
  return state;
}

// 0 when written, else the error (errno) that stopped it.
int WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The bar goes straight to the terminal, bypassing any relay, so it can be
// redrawn in place; lines of text go through standard error and keep their
// order with the plug-in's own lines there.
void WriteTerminal(const DisplayState& d, const std::string& text) {
  WriteAll(d.terminalFd >= 0 ? d.terminalFd : STDERR_FILENO, text.data(), text.size());
}

std::string BarText(int percent) {
  char bar[kBarWidth + 1];
  const int filled = percent * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  char text[96];
  std::snprintf(text, sizeof text, "\r%-11s [%s] %3d%%", StageName(percent), bar, percent);
  return text;
}

void CloseBar(DisplayState& d) {
  if (d.barOpen) {
    WriteTerminal(d, "\n");
    d.barOpen = false;
  }
}

// Outside the display lock: standard error may be a pipe that only the
// relay thread, which takes the lock too, can drain.
void PrintLine(const char* text) {
  std::fprintf(stderr, "stitch: %s\n", text);
  std::fflush(stderr);
}

}  // namespace

void InitProgressDisplay(bool quiet, bool terminal) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  d.quiet = quiet;
  d.bar = terminal && !quiet;
  d.barOpen = false;
  d.lastPercent = -1;
}

bool ProgressBarShown() {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.bar;
}

const char* StageName(int percent) {
  switch (StageOfProgress(percent)) {
    case JobStage::Loading: return "loading";
    case JobStage::Matching: return "matching";
    case JobStage::Registering: return "registering";
    case JobStage::Composing: return "composing";
    case JobStage::Writing: break;
  }
  return "writing";
}

void ShowProgress(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  DisplayState& d = Display();
  std::unique_lock<std::mutex> guard(d.lock);
  if (d.quiet || percent == d.lastPercent) return;
  d.lastPercent = percent;
  if (d.bar) {
    WriteTerminal(d, BarText(percent));
    d.barOpen = true;
    return;
  }
  guard.unlock();
  char text[64];
  std::snprintf(text, sizeof text, "%3d%% %s", percent, StageName(percent));
  PrintLine(text);
}

void ShowStatus(const char* text) {
  DisplayState& d = Display();
  std::unique_lock<std::mutex> guard(d.lock);
  const bool isFail = std::strstr(text, kFailSuffix) != nullptr;
  d.lastPercent = -1;  // the next job starts its display afresh
  if (d.quiet && !isFail) return;
  CloseBar(d);
  guard.unlock();
  PrintLine(text);
}

void ShowMessage(const char* text, bool isError) {
  DisplayState& d = Display();
  std::unique_lock<std::mutex> guard(d.lock);
  if (d.quiet && !isError) return;
  CloseBar(d);
  guard.unlock();
  PrintLine(text);
}

void SetProgressTerminal(int fd) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  d.terminalFd = fd;
}

int WriteAroundProgress(int fd, const char* data, std::size_t length) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  const bool lifted = d.barOpen;
  if (lifted) WriteTerminal(d, "\r\033[K");
  const int error = WriteAll(fd, data, length);
  if (!lifted) return error;
  if (length > 0 && data[length - 1] == '\n') {
    WriteTerminal(d, BarText(d.lastPercent < 0 ? 0 : d.lastPercent));
  } else {
    d.barOpen = false;  // a partial line stays; the next report starts below it
    WriteTerminal(d, "\n");
  }
  return error;
}

void ShowFinalMessage(const char* text) {
  DisplayState& d = Display();
  std::lock_guard<std::mutex> guard(d.lock);
  CloseBar(d);
  WriteTerminal(d, std::string("stitch: ") + text + "\n");
}
