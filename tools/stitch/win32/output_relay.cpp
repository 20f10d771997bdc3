// Windows side of the output relay: the runtime's descriptors 1 and 2 (the
// plug-in shares this process's C runtime, so its lines take them too) are
// pointed at anonymous pipes, and one thread per pipe passes the text on.
// A pipe cannot be waited on with a time-out, so each thread looks at what
// is waiting every few milliseconds and passes a partial line on after
// 100 ms without its line end, as the POSIX side does.
#include "tools/stitch/output_relay.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/stitch/progress_display.h"
#include "tools/stitch/relay_lines.h"

namespace {

constexpr int kPartialLineMs = 100;
constexpr int kLookMs = 5;

struct Channel {
  RelayedStream text;  // which stream, where it goes, what waits
  int readFd = -1;     // our end of the pipe
  std::thread thread;
};

struct Relay {
  bool active = false;
  Channel channels[2];
  int count = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> sawMarker{false};
  std::atomic<void (*)()> idleHook{nullptr};  // tests only
};

Relay& TheRelay() {
  static Relay relay;
  return relay;
}

void CloseFd(int* fd) {
  if (*fd >= 0) _close(*fd);
  *fd = -1;
}

// Passes on the complete lines, or everything when flushing.
void Forward(Relay& relay, Channel& channel, bool flushAll) {
  if (ForwardLines(&channel.text, flushAll)) relay.sawMarker = true;
}

void RelayLoop(Relay& relay, Channel& channel) {
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(channel.readFd));
  int idleMs = 0;
  for (;;) {
    // Taken before the look: the host's last lines are in the pipe before
    // the stop is asked for, so a look after it that finds nothing has
    // taken them all. Taken after the look, a stop asked for meanwhile
    // would leave the lines written just before it in the pipe.
    const bool stopping = relay.stopping;
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) break;  // all writers gone
    if (waiting > 0) {
      char buffer[4096];
      const int n = _read(channel.readFd, buffer,
                          waiting < sizeof buffer ? static_cast<unsigned>(waiting) : sizeof buffer);
      if (n <= 0) break;
      channel.text.pending.append(buffer, static_cast<std::size_t>(n));
      Forward(relay, channel, false);
      idleMs = 0;
      continue;
    }
    if (void (*hook)() = relay.idleHook.load()) hook();
    // Stopping: the host has written everything it will write; writers
    // that live on (child processes of a script) are not waited for.
    if (stopping) break;
    Sleep(kLookMs);
    idleMs += kLookMs;
    if (idleMs >= kPartialLineMs && !channel.text.pending.empty()) {
      Forward(relay, channel, true);
      idleMs = 0;
    }
  }
  Forward(relay, channel, true);
}

}  // namespace

bool StartOutputRelay(bool relayStdout) {
  Relay& relay = TheRelay();
  if (relay.active) return true;
  relay.sawMarker = false;
  relay.stopping = false;
  relay.count = 0;

  const int streams[2] = {2, 1};
  const int wanted = relayStdout ? 2 : 1;
  std::fflush(stdout);
  std::fflush(stderr);
  for (int s = 0; s < wanted; ++s) {
    Channel& channel = relay.channels[relay.count];
    channel.text.pending.clear();
    channel.readFd = -1;
    int ends[2];
    if (_pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) != 0) break;
    channel.text.stream = streams[s];
    channel.text.saved = _dup(streams[s]);
    if (channel.text.saved < 0 || _dup2(ends[1], streams[s]) != 0) {
      _close(ends[0]);
      _close(ends[1]);
      CloseFd(&channel.text.saved);
      break;
    }
    _close(ends[1]);
    channel.readFd = ends[0];
    ++relay.count;
  }
  if (relay.count == 0) return false;
  SetProgressTerminal(relay.channels[0].text.saved);
  relay.active = true;
  for (int c = 0; c < relay.count; ++c)
    relay.channels[c].thread = std::thread(RelayLoop, std::ref(relay), std::ref(relay.channels[c]));
  return true;
}

bool StopOutputRelay() {
  Relay& relay = TheRelay();
  if (!relay.active) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the original descriptors back closes our write ends.
  for (int c = 0; c < relay.count; ++c) _dup2(relay.channels[c].text.saved, relay.channels[c].text.stream);
  relay.stopping = true;
  for (int c = 0; c < relay.count; ++c) relay.channels[c].thread.join();
  SetProgressTerminal(-1);
  for (int c = 0; c < relay.count; ++c) {
    CloseFd(&relay.channels[c].readFd);
    CloseFd(&relay.channels[c].text.saved);
  }
  relay.count = 0;
  relay.active = false;
  return relay.sawMarker;
}

void SetOutputRelayIdleHook(void (*hook)()) { TheRelay().idleHook = hook; }

bool OutputRelayStopping() { return TheRelay().stopping; }

void DiscardStandardOutput() {
  std::fflush(stdout);
  const int null = _open("NUL", _O_WRONLY);
  if (null < 0) return;
  _dup2(null, 1);
  _close(null);
}
