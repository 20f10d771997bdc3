// The channel between the plug-in and its host.
//
// Plug-in to host: every message is one string handed to the host's global
// Lua function CallBack, by compiling and running the one-line chunk
// "CallBack('<text>')" in the host's Lua state. Texts are placed between the
// quotes without escaping; the plug-in only ever sends plain ASCII without
// quotes, backslashes or line ends.
//
// Host to plug-in: the host cancels a running job by signalling the named
// event "QUILTHUB_CANCELED_EVENT_<process id>", which the plug-in polls at
// every progress report and resets once seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "pipeline/plugin_protocol.h"

struct lua_State;

// strlcpy: copies at most size - 1 bytes, terminates when size is nonzero,
// returns strlen(source) (a result >= size means the copy was cut).
std::size_t BoundedCopy(char* destination, const char* source, std::size_t size);
// strlcat: appends while the total stays below size - 1 and terminates;
// returns the length of the existing text (counted no further than size)
// plus strlen(source). Without a terminator in the first size bytes of the
// destination it writes nothing and returns size + strlen(source).
std::size_t BoundedAppend(char* destination, const char* source, std::size_t size);

// Runs "CallBack('<text>')" in L. A text longer than 1987 characters does
// not fit: "String too long" goes to standard error and nothing is
// delivered. Compile and run errors (a missing CallBack included) are
// swallowed; the stack height is always left as it was.
void RunCallBack(lua_State* L, const char* text);

// "<name>:OK", "<name>:FAIL" and "<name>:FAIL - <reason>".
void ReportOk(lua_State* L, const char* name);
void ReportFail(lua_State* L, const char* name);
void ReportFailReason(lua_State* L, const char* name, const char* reason);

// What one call has said about the cancellation event: another user's
// event is mentioned once per call. Each call holds its own.
struct CancelNotice {
  bool foreignNoticed = false;
};

// True when the host has signalled the cancellation event of this process;
// the event is then reset. False when no such event exists, and when it
// belongs to another user: then "Ignoring the cancellation event NAME: it
// belongs to another user (UID)" goes to standard error, once per call
// (per notice record; at every poll without one).
bool IsCancelRequested(CancelNotice* notice = nullptr);
// Resets the event without waiting, so that a cancellation that came when
// the job could no longer see it does not stop the next call.
void DrainCancelRequest();

// Remembers the last percentage it sent.
struct ProgressReporter {
  std::int32_t lastPercent;
};

// Polls for cancellation (false = cancel, nothing sent), then sends
// "<name>:%<percent>" unless percent equals the last value sent.
bool ReportProgress(ProgressReporter* reporter, lua_State* L, const char* name, int percent,
                    CancelNotice* notice = nullptr);

// The stitching job's reporter: one per process, starting at 0 and never
// reset, so its memory carries over from one call to the next. Only the
// call that holds the job lock (JobLock) uses it.
ProgressReporter* JobProgressReporter();

// One job at a time per process: the cancellation event is one per
// process, and so is the reporter's memory. A call holds this lock while
// its job runs; a call from another thread meanwhile waits for it. The
// same thread may take it again (a CallBack that calls ImageStitching).
std::recursive_mutex& JobLock();
