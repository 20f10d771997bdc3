// The text of one stream passing through the output relay (posix/ and
// win32/output_relay.cpp): kept until its line is complete, then passed on
// around the progress bar, watching standard error for the plug-in's
// "##err_no_matching_images##" line and naming staged photos by their own
// paths there.
#pragma once

#include <string>
#include <vector>

struct RelayedStream {
  int stream = -1;  // 1 or 2
  int saved = -1;   // the original descriptor, where the text goes
  std::string pending;
};

// Passes on the complete lines of pending, or all of it when flushAll.
// True when the no-match line went through standard error among them.
bool ForwardLines(RelayedStream* s, bool flushAll);
// The error (errno) of the first write of relayed text to stream 1 or 2
// that failed in this process (standard output a pipe closed early, say);
// 0 when none did.
int RelayWriteError(int stream);

// The photos stitch gave the plug-in as PNG copies in its private folder:
// on standard error, each copy's path is shown as the photo's own. Set
// before the relay starts and cleared after it stops.
struct StagedName {
  std::string copy, photo;
};
void SetStagedNames(std::vector<StagedName> names);
