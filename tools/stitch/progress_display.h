// What the stand-alone host shows on standard error while the plug-in
// works: one progress bar updated in place on a terminal, one plain line per
// change otherwise, nothing but errors with --quiet. Every function may be
// called from any thread (CallBack, the interrupt watcher, the output
// relay).
#pragma once

#include <cstddef>

// Decides the style once, before anything is shown. The bar is drawn only
// on a terminal and only without quiet.
void InitProgressDisplay(bool quiet, bool terminal);
// True when a bar is drawn (terminal and not quiet).
bool ProgressBarShown();

// The stage a progress value belongs to: loading (up to 30), matching
// (below 50), registering (up to 75), composing (below 100), writing (100).
const char* StageName(int percent);

// A progress report of the plug-in, 0 to 100.
void ShowProgress(int percent);
// A status text ("ImageStitching:OK", "ImageStitching:FAIL - ..."): ends the
// bar and prints "stitch: <text>"; FAIL texts are errors and show even when
// quiet.
void ShowStatus(const char* text);
// A line of the host's own, printed as "stitch: <text>"; errors show even
// when quiet.
void ShowMessage(const char* text, bool isError);

// For the output relay: the descriptor that reaches the terminal while
// standard error runs through a pipe (-1: standard error itself).
void SetProgressTerminal(int fd);
// For the output relay: writes text of the plug-in or the script to fd,
// lifting the bar off its line first and drawing it again below. 0, or the
// error (errno) that stopped the write.
int WriteAroundProgress(int fd, const char* data, std::size_t length);
// "stitch: <text>" straight to the terminal's standard error, past any
// relay, for the last words before a forced quit.
void ShowFinalMessage(const char* text);
