// The file stitch writes the mosaic to. It is never truncated in place:
// the mosaic goes to a new file beside it (created exclusively in the same
// folder, its name starting with a dot), is flushed to the disk, and only
// then renamed over the old one. A full disk, a failing write or an
// interrupt therefore leaves the old file as it was and no partial file
// behind. A link is followed (the file it leads to is replaced, in that
// file's folder, and the link stays), an existing file keeps its
// permissions, and a device or a pipe is written in place, as it cannot be
// replaced.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Checks before a job that the mosaic can be written there: its folder
// exists and this user may create files in it, and a file already there is
// no folder and one this user may write. "" or the reason, in the system's
// words ("the folder 'no/such': No such file or directory").
std::string CheckOutputFile(const std::string& path);

enum class OutputResult { kWritten, kFailed, kInterrupted };

// Writes the mosaic with write(stream, &reason), which returns false on
// failure with its own reason, and puts the new file in place. kFailed:
// *problem says why (the system's words when the file itself failed, else
// the writer's reason; "" when the writer gave none, having said why on
// standard error). kInterrupted: an interrupt came (InterruptRequested())
// before the new file was in place, and it was removed.
using MosaicWriter = std::function<bool(std::FILE* stream, std::string* reason)>;
OutputResult WriteOutputFile(const std::string& path, const MosaicWriter& write, std::string* problem);

// For the forced quit, from the interrupt watcher thread: removes the new
// file being written, if there is one.
void RemovePartialOutputNow();

// ---- Shared by the two system sides (posix/, win32/) --------------------
// The mosaic written to a stream and flushed: 0, the system's error code
// (errno) when the stream failed, or -1 when the writer failed on its own
// (its reason in *reason).
int WriteMosaicStream(std::FILE* stream, const MosaicWriter& write, std::string* reason);
// Devices and pipes, which cannot be replaced: written where they are.
OutputResult WriteInPlace(const std::string& path, const MosaicWriter& write, std::string* problem);
