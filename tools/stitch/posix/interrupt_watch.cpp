#include "tools/stitch/interrupt_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <lua.hpp>

#include "pipeline/plugin_protocol.h"
#include "platform/platform.h"
#include "tools/stitch/output_file.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/temp_folder.h"

namespace {

// The signal handler only counts and writes one byte to this pipe: creating
// a named semaphore is not async-signal-safe, so a watcher thread does it.
int gWake[2] = {-1, -1};
volatile sig_atomic_t gInterrupts = 0;

struct Watch {
  bool active = false;
  std::thread thread;
  char eventName[kCancelEventNameSize] = {0};
  NamedEvent* event = nullptr;  // created on the first interrupt
  lua_State* script = nullptr;
  struct sigaction previous {};
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

void OnInterrupt(int) {
  const int savedErrno = errno;
  gInterrupts = gInterrupts + 1;
  const char byte = gInterrupts == 1 ? 'i' : 'x';
  if (gInterrupts > 2 || write(gWake[1], &byte, 1) != 1) _exit(130);
  errno = savedErrno;
}

// Sticky: fires at every step until the host clears it, so the script
// cannot swallow the interruption with pcall (and CallBack chunks run by the
// plug-in, whose errors are swallowed, cannot use it up).
void InterruptHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted!"); }

void WatchLoop(Watch& watch) {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(gWake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 'q') return;
    if (byte == 'i') {
      watch.event = CreateNamedEvent(watch.eventName);
      if (watch.event) SignalNamedEvent(watch.event);
      if (watch.script)
        lua_sethook(watch.script, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
      ShowMessage("cancelling\xE2\x80\xA6 (press Ctrl-C again to quit at once)", true);
    } else if (byte == 'x') {
      if (watch.event) UnlinkNamedEvent(watch.eventName);
      RemovePrivateTempFolderNow();
      RemovePartialOutputNow();
      ShowFinalMessage("interrupted");
      _exit(130);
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
  watch.event = nullptr;
  watch.script = scriptState;
  gInterrupts = 0;
  watch.thread = std::thread(WatchLoop, std::ref(watch));

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &watch.previous);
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
  sigaction(SIGINT, &watch.previous, nullptr);
  const bool interrupted = gInterrupts > 0;
  // The pipe stays open: a handler already running may still write to it.
  watch.active = false;
  return interrupted;
}

bool InterruptRequested() { return gInterrupts > 0; }
