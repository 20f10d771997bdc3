#include "host/status_channel.h"

#include <cstdio>
#include <cstring>

#include <lua.hpp>

#include "platform/platform.h"

namespace {

// The progress format is assembled in this many bytes, leaving room in the
// 2000-byte text buffer for the number it formats.
constexpr std::size_t kProgressFormatSize = 1996;
// Longest wait on the cancellation event at one poll.
constexpr unsigned kCancelWaitMs = 40;

void WriteTooLong() {
  std::fputs("String too long\n", stderr);
}

// A format cut short by its buffer may end in an unpaired '%', which
// snprintf must never see; drop it.
void TrimDanglingPercent(char* format) {
  std::size_t length = std::strlen(format);
  std::size_t run = 0;
  while (run < length && format[length - 1 - run] == '%') ++run;
  if (run % 2 == 1) format[length - 1] = '\0';
}

}  // namespace

std::size_t BoundedCopy(char* destination, const char* source, std::size_t size) {
  const std::size_t sourceLength = std::strlen(source);
  if (size != 0) {
    const std::size_t n = sourceLength < size - 1 ? sourceLength : size - 1;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
  }
  return sourceLength;
}

std::size_t BoundedAppend(char* destination, const char* source, std::size_t size) {
  std::size_t existing = 0;
  while (existing < size && destination[existing] != '\0') ++existing;
  const std::size_t sourceLength = std::strlen(source);
  if (existing == size) return size + sourceLength;  // no terminator: write nothing
  const std::size_t room = size - existing - 1;
  const std::size_t n = sourceLength < room ? sourceLength : room;
  std::memcpy(destination + existing, source, n);
  destination[existing + n] = '\0';
  return existing + sourceLength;
}

void RunCallBack(lua_State* L, const char* text) {
  const int top = lua_gettop(L);
  char chunk[kStatusBufferSize] = {};
  BoundedCopy(chunk, kCallBackName, sizeof chunk);
  BoundedAppend(chunk, "('", sizeof chunk);
  if (BoundedAppend(chunk, text, sizeof chunk) >= sizeof chunk) WriteTooLong();
  if (BoundedAppend(chunk, "')", sizeof chunk) >= sizeof chunk) WriteTooLong();
  // Both calls are protected: a compile error, a missing CallBack or an error
  // inside it leaves a message on the stack, never a jump out of here.
  if (luaL_loadstring(L, chunk) == 0) lua_pcall(L, 0, LUA_MULTRET, 0);
  lua_settop(L, top);
}

void ReportOk(lua_State* L, const char* name) {
  char text[kStatusBufferSize];
  BoundedCopy(text, name, sizeof text);
  BoundedAppend(text, kOkSuffix, sizeof text);
  RunCallBack(L, text);
}

void ReportFail(lua_State* L, const char* name) {
  char text[kStatusBufferSize];
  BoundedCopy(text, name, sizeof text);
  BoundedAppend(text, kFailSuffix, sizeof text);
  RunCallBack(L, text);
}

void ReportFailReason(lua_State* L, const char* name, const char* reason) {
  char text[kStatusBufferSize];
  BoundedCopy(text, name, sizeof text);
  BoundedAppend(text, kFailSuffix, sizeof text);
  BoundedAppend(text, kReasonSeparator, sizeof text);
  BoundedAppend(text, reason, sizeof text);
  RunCallBack(L, text);
}

namespace {

// The event of this process, when it exists and is this user's own. A
// foreign one is ignored, with one line per call on standard error (the
// call's notice record remembers it), or none when notice is false.
NamedEvent* OpenCancelEvent(bool notice, CancelNotice* said) {
  char name[kCancelEventNameSize];
  std::snprintf(name, sizeof name, kCancelEventNameFormat, ProcessId());
  int outcome = kEventAbsent;
  long owner = -1;
  NamedEvent* event = OpenNamedEvent(name, &outcome, &owner);
  if (!event && outcome == kEventForeign && notice && !(said && said->foreignNoticed)) {
    if (said) said->foreignNoticed = true;
    std::fprintf(stderr, "Ignoring the cancellation event %s: it belongs to another user (%ld)\n",
                 name, owner);
  }
  return event;
}

}  // namespace

bool IsCancelRequested(CancelNotice* notice) {
  // Looked up afresh at every poll: the host may create the event at any time.
  NamedEvent* event = OpenCancelEvent(true, notice);
  if (!event) return false;
  bool canceled = false;
  if (WaitNamedEvent(event, kCancelWaitMs) == kEventSignaled) {
    ResetNamedEvent(event);
    canceled = true;
  }
  CloseNamedEvent(event);
  return canceled;
}

void DrainCancelRequest() {
  NamedEvent* event = OpenCancelEvent(false, nullptr);
  if (!event) return;
  ResetNamedEvent(event);
  CloseNamedEvent(event);
}

bool ReportProgress(ProgressReporter* reporter, lua_State* L, const char* name, int percent,
                    CancelNotice* notice) {
  // Every report polls, also one that then sends nothing.
  if (IsCancelRequested(notice)) return false;
  if (percent == reporter->lastPercent) return true;

  // "<name>:%%%d": the doubled percent sign prints as one in front of the
  // number, so 37 reads "<name>:%37".
  char format[kProgressFormatSize];
  BoundedCopy(format, name, sizeof format);
  if (BoundedAppend(format, kProgressSuffixFormat, sizeof format) >= sizeof format)
    TrimDanglingPercent(format);

  char text[kStatusBufferSize];
  std::snprintf(text, sizeof text, format, percent);  // at most 1999 characters
  RunCallBack(L, text);
  reporter->lastPercent = percent;
  return true;
}

ProgressReporter* JobProgressReporter() {
  static ProgressReporter reporter = {0};
  return &reporter;
}

std::recursive_mutex& JobLock() {
  static std::recursive_mutex lock;
  return lock;
}
