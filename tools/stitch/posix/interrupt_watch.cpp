#include "tools/stitch/interrupt_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <lua.hpp>

#include "pipeline/plugin_protocol.h"
#include "platform/platform.h"
#include "tools/stitch/output_file.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/temp_folder.h"

namespace {

// The signals that stop stitch as Ctrl-C does: the terminal's interrupt,
// a plain kill, the terminal hanging up, and the terminal's quit key.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The signal handler only counts and writes one byte to this pipe: creating
// a named semaphore is not async-signal-safe, so a watcher thread does it.
int gWake[2] = {-1, -1};
volatile sig_atomic_t gInterrupts = 0;
volatile sig_atomic_t gFirstSignal = 0;

struct Watch {
  bool active = false;
  std::thread thread;
  char eventName[kCancelEventNameSize] = {0};
  NamedEvent* event = nullptr;  // created on the first interrupt
  lua_State* script = nullptr;
  struct sigaction previous[kSignalCount] {};
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

int ExitCodeOf(int signal) { return 128 + (signal > 0 ? signal : SIGINT); }

void OnInterrupt(int signal) {
  const int savedErrno = errno;
  if (gInterrupts == 0) gFirstSignal = signal;
  gInterrupts = gInterrupts + 1;
  const char byte = gInterrupts == 1 ? 'i' : 'x';
  if (gInterrupts > 2 || write(gWake[1], &byte, 1) != 1) _exit(ExitCodeOf(gFirstSignal));
  errno = savedErrno;
}

// Sticky: fires at every step until the host clears it, so the script
// cannot swallow the interruption with pcall (and CallBack chunks run by the
// plug-in, whose errors are swallowed, cannot use it up).
void InterruptHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted!"); }

// Ends the process at once: nothing of stitch's is left behind. The last
// words go straight to the terminal, past the output relay, which has no
// time left to pass them on.
[[noreturn]] void QuitNow(Watch& watch, const std::string& why = "") {
  if (watch.event) UnlinkNamedEvent(watch.eventName);
  RemovePrivateTempFolderNow();
  RemovePartialOutputNow();
  if (!why.empty()) ShowFinalMessage(why.c_str());
  ShowFinalMessage("interrupted");
  _exit(ExitCodeOf(gFirstSignal));
}

// The first interrupt: the event is made and signalled, so the job stops at
// its next report. When it cannot be made, because another user holds its
// name (or the system refuses it), the job cannot be told: that is said,
// and stitch quits at once.
void Cancel(Watch& watch) {
  watch.event = CreateNamedEvent(watch.eventName);
  if (!watch.event) {
    int outcome = kEventAbsent;
    long owner = -1;
    NamedEvent* other = OpenNamedEvent(watch.eventName, &outcome, &owner);
    CloseNamedEvent(other);
    const std::string why = outcome == kEventForeign
                                ? "it belongs to another user (" + std::to_string(owner) + ")"
                                : std::string("it cannot be created");
    QuitNow(watch, "cannot cancel the job through the event " + std::string(watch.eventName) + ": " + why +
                       "; stopping at once");
  }
  SignalNamedEvent(watch.event);
  if (watch.script)
    lua_sethook(watch.script, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  if (gFirstSignal == SIGINT) {
    ShowMessage("cancelling\xE2\x80\xA6 (press Ctrl-C again to quit at once)", true);
  } else {
    ShowMessage(("cancelling\xE2\x80\xA6 (" + std::string(strsignal(gFirstSignal)) +
                 "; a second signal quits at once)")
                    .c_str(),
                true);
  }
}

void WatchLoop(Watch& watch) {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(gWake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 'q') return;
    if (byte == 'i') {
      Cancel(watch);
    } else if (byte == 'x') {
      QuitNow(watch);
    }
  }
}

}  // namespace

bool StartInterruptWatch(lua_State* scriptState) {
  Watch& watch = TheWatch();
  if (watch.active) return true;
  for (int& fd : gWake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (pipe(gWake) != 0) return false;
  fcntl(gWake[0], F_SETFD, FD_CLOEXEC);
  fcntl(gWake[1], F_SETFD, FD_CLOEXEC);
  std::snprintf(watch.eventName, sizeof watch.eventName, kCancelEventNameFormat, ProcessId());
  // An event of this user under this process's id was left by an earlier
  // process of the same id that was killed before it could remove it (no
  // living process has this id but this one). Signalled, it would cancel
  // the job at its first report, so it goes. Another user's stays: the
  // plug-in ignores it, and a Ctrl-C then says so.
  if (NamedEvent* stale = OpenNamedEvent(watch.eventName)) {
    CloseNamedEvent(stale);
    UnlinkNamedEvent(watch.eventName);
  }
  watch.event = nullptr;
  watch.script = scriptState;
  gInterrupts = 0;
  gFirstSignal = 0;
  watch.thread = std::thread(WatchLoop, std::ref(watch));

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &watch.previous[i]);
  watch.active = true;
  return true;
}

bool StopInterruptWatch() {
  Watch& watch = TheWatch();
  if (!watch.active) return false;
  const char stop = 'q';
  while (write(gWake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  watch.thread.join();
  if (watch.script) lua_sethook(watch.script, nullptr, 0, 0);
  if (watch.event) DestroyNamedEvent(watch.event, watch.eventName);
  watch.event = nullptr;
  watch.script = nullptr;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &watch.previous[i], nullptr);
  const bool interrupted = gInterrupts > 0;
  // The pipe stays open: a handler already running may still write to it.
  watch.active = false;
  return interrupted;
}

bool InterruptRequested() { return gInterrupts > 0; }

int InterruptExitCode() { return ExitCodeOf(gFirstSignal); }

void IgnoreBrokenPipes() {
  // Caught rather than ignored: a caught signal goes back to its default
  // in programs a script starts, an ignored one would stay ignored there.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}
