// Ctrl-C while the plug-in works (SIGINT on POSIX, the console control
// handler on Windows). The first interrupt creates the plug-in's
// cancellation event "QUILTHUB_CANCELED_EVENT_<pid>" and signals it, so
// the running job stops at its next progress report; the event exists only
// from then on, so an ordinary run pays no wait at its reports.
// A script is stopped too, with the Lua error "interrupted!" at its next
// step. A second interrupt ends the process at once with exit code 130.
#pragma once

struct lua_State;

// Starts watching. With a script state, an interrupt also stops the script.
bool StartInterruptWatch(lua_State* scriptState);
// Stops watching, removes the event if one was created and gives Ctrl-C its
// default meaning back. True when the user interrupted meanwhile.
bool StopInterruptWatch();
// True once the user has interrupted since the watch started.
bool InterruptRequested();
