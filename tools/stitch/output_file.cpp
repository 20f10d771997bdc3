// The parts of the output file that are the same on every system: the
// mosaic through a stream, and the devices and pipes written in place.
#include "tools/stitch/output_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "tools/stitch/interrupt_watch.h"

int WriteMosaicStream(std::FILE* stream, const MosaicWriter& write, std::string* reason) {
  errno = 0;
  const bool written = write(stream, reason);
  const int error = errno;
  if (std::ferror(stream)) return error != 0 ? error : EIO;
  if (!written) return -1;
  if (std::fflush(stream) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

OutputResult WriteInPlace(const std::string& path, const MosaicWriter& write, std::string* problem) {
  std::FILE* stream = OpenFile(path, "wb");
  if (!stream) {
    *problem = std::strerror(errno);
    return OutputResult::kFailed;
  }
  std::string reason;
  int error = WriteMosaicStream(stream, write, &reason);
  if (std::fclose(stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) {
    *problem = error > 0 ? std::strerror(error) : reason;
    return OutputResult::kFailed;
  }
  return InterruptRequested() ? OutputResult::kInterrupted : OutputResult::kWritten;
}
