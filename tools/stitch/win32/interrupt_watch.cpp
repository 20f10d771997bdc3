// Windows side of the interrupt watch: a console control handler. Windows
// runs the handler on a thread of its own, so the handler itself creates
// and signals the event; there is no signal-safety limit as on POSIX.
#include "tools/stitch/interrupt_watch.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <lua.hpp>

#include "pipeline/plugin_protocol.h"
#include "platform/platform.h"
#include "tools/stitch/output_file.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/temp_folder.h"

namespace {

struct Watch {
  std::mutex lock;
  bool active = false;
  // The watch of an interrupted run has ended: the process is on its way
  // out with 130, and a further Ctrl-C quits at once.
  bool afterInterrupt = false;
  int interrupts = 0;
  char eventName[kCancelEventNameSize] = {0};
  NamedEvent* event = nullptr;  // created on the first interrupt
  lua_State* script = nullptr;
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

// Sticky: fires at every step until the host clears it, so the script
// cannot swallow the interruption with pcall.
void InterruptHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted!"); }

// Ends the process at once: nothing of stitch's is left behind. The last
// words go straight to the console, past the output relay.
[[noreturn]] void QuitNow(Watch& watch, const std::string& why = "") {
  if (watch.event) CloseNamedEvent(watch.event);
  watch.event = nullptr;
  RemovePrivateTempFolderNow();
  RemovePartialOutputNow();
  if (!why.empty()) ShowFinalMessage(why.c_str());
  ShowFinalMessage("interrupted");
  std::fflush(nullptr);
  _exit(130);
}

BOOL WINAPI OnControl(DWORD kind) {
  // The console window closed, the user logging off, the system shutting
  // down: the process ends within seconds, too soon to wait for the job.
  const bool ending = kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT;
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && !ending) return FALSE;
  Watch& watch = TheWatch();
  std::unique_lock<std::mutex> guard(watch.lock);
  if (!watch.active) {
    if (watch.afterInterrupt) QuitNow(watch);
    return FALSE;
  }
  ++watch.interrupts;
  if (ending) QuitNow(watch);
  if (watch.interrupts == 1) {
    watch.event = CreateNamedEvent(watch.eventName);
    if (!watch.event) {
      // The job cannot be told: stop it another way.
      QuitNow(watch, "cannot cancel the job through the event " + std::string(watch.eventName) +
                         ": it cannot be created; stopping at once");
    }
    SignalNamedEvent(watch.event);
    if (watch.script)
      lua_sethook(watch.script, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    guard.unlock();
    ShowMessage("cancelling\xE2\x80\xA6 (press Ctrl-C again to quit at once)", true);
    return TRUE;
  }
  QuitNow(watch);
}

}  // namespace

bool StartInterruptWatch(lua_State* scriptState) {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> guard(watch.lock);
  if (watch.active) return true;
  std::snprintf(watch.eventName, sizeof watch.eventName, kCancelEventNameFormat, ProcessId());
  watch.event = nullptr;
  watch.script = scriptState;
  watch.interrupts = 0;
  // Still registered after an interrupted run.
  if (!watch.afterInterrupt && !SetConsoleCtrlHandler(OnControl, TRUE)) return false;
  watch.afterInterrupt = false;
  watch.active = true;
  return true;
}

bool StopInterruptWatch() {
  Watch& watch = TheWatch();
  bool interrupted = false;
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    if (!watch.active) return false;
    interrupted = watch.interrupts > 0;
    if (watch.script) lua_sethook(watch.script, nullptr, 0, 0);
    // The kernel object goes with its last handle.
    if (watch.event) DestroyNamedEvent(watch.event, watch.eventName);
    watch.event = nullptr;
    watch.script = nullptr;
    watch.active = false;
    watch.afterInterrupt = interrupted;
  }
  // After an interrupt the handler stays for the rest of the process: the
  // system's own handler would end it with another code than 130 (with 0
  // under Wine) when a second Ctrl-C comes as the cancelled run ends.
  // Outside the lock: the system may hold its list of handlers while one
  // of them waits for the lock.
  if (!interrupted) SetConsoleCtrlHandler(OnControl, FALSE);
  return interrupted;
}

bool InterruptRequested() {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> guard(watch.lock);
  return watch.interrupts > 0;
}

int InterruptExitCode() { return 130; }

void IgnoreBrokenPipes() {}  // a write to a closed pipe fails on Windows
