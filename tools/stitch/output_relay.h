// Runs the process's standard error (and, while a progress bar is drawn,
// standard output) through pipes, so that the host sees the plug-in's lines
// as they pass: it notices the plug-in's "##err_no_matching_images##" line,
// and lifts the progress bar off the terminal line around every line of
// text so that the bar is always drawn below it. Every byte is forwarded
// unchanged, but for the paths of staged photos on standard error
// (SetStagedNames in relay_lines.h).
#pragma once

// False when the pipes cannot be set up; the streams then stay as they are.
bool StartOutputRelay(bool relayStdout);
// Forwards what is left and restores the streams. True when the line
// "##err_no_matching_images##" went through standard error meanwhile.
bool StopOutputRelay();

// Points standard output at the null device for the rest of the run
// (stitch --quiet with photos: the plug-in's own lines are not shown).
void DiscardStandardOutput();

// For tests: a function that a relay thread calls each time it has looked
// at its pipes and found nothing to read (on POSIX: a wait that ended with
// nothing), before it decides whether to stop; null (as at start): none.
// And whether StopOutputRelay has put the streams back and asked the relay
// to stop.
void SetOutputRelayIdleHook(void (*hook)());
bool OutputRelayStopping();
