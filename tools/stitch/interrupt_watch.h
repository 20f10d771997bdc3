// Ctrl-C while the plug-in works (SIGINT on POSIX, the console control
// handler on Windows), and the signals that end a program as it does
// (SIGTERM, SIGHUP and SIGQUIT on POSIX; closing the console window, log-off
// and shutdown on Windows). The first interrupt creates the plug-in's
// cancellation event "QUILTHUB_CANCELED_EVENT_<pid>" and signals it, so
// the running job stops at its next progress report; the event exists only
// from then on, so an ordinary run pays no wait at its reports. When the
// event cannot be made (another user holds the name), that is said and
// stitch quits at once, as on a second interrupt.
// A script is stopped too, with the Lua error "interrupted!" at its next
// step. A second interrupt ends the process at once. Either way nothing of
// stitch's is left: the private folder, the new output file and the event
// go, and the exit code is 128 + the first signal (130 for Ctrl-C).
#pragma once

struct lua_State;

// Starts watching. With a script state, an interrupt also stops the script.
bool StartInterruptWatch(lua_State* scriptState);
// Stops watching, removes the event if one was created and gives Ctrl-C its
// default meaning back. True when the user interrupted meanwhile.
bool StopInterruptWatch();
// True once the user has interrupted since the watch started.
bool InterruptRequested();
// The exit code for an interrupted run: 128 + the first signal's number
// (130 for Ctrl-C).
int InterruptExitCode();
// A write to a pipe nobody reads fails (EPIPE) instead of ending stitch
// (SIGPIPE on POSIX; nothing to do on Windows). Call once at the start.
void IgnoreBrokenPipes();
