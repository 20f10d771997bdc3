// POSIX side of the output file: the new file is made with openat in the
// target's folder, flushed with fsync, and renamed over the target with
// renameat relative to the same folder descriptor; the folder is synced
// after the rename so that the new name survives a crash.
#include "tools/stitch/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "tools/stitch/interrupt_watch.h"

namespace {

// Where a path leads: the folder and name of the file that is replaced.
struct Target {
  std::string folder;  // "." for a bare name
  std::string name;
  bool exists = false;
  struct stat info {};  // when it exists
};

std::string Reason(int error) { return SystemMessage(static_cast<unsigned long>(error)); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows links as opening the path would, without opening it. "" or the
// reason the path cannot lead anywhere.
std::string Resolve(const std::string& path, Target* target) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return Reason(errno);
      target->exists = false;
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      target->exists = true;
      target->info = info;
      break;
    }
    if (hops == 40) return Reason(ELOOP);
    char link[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), link, sizeof link - 1);
    if (length < 0) return Reason(errno);
    link[length] = '\0';
    at = (link[0] == '/' || at.find('/') == std::string::npos) ? std::string(link)
                                                              : FolderOf(at) + "/" + link;
  }
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  target->folder = FolderOf(at);
  target->name = NameOf(at);
  if (target->name.empty() || target->name == "." || target->name == "..") return Reason(EISDIR);
  return "";
}

bool ReplacedByRename(const Target& target) { return !target.exists || S_ISREG(target.info.st_mode); }

// The new file being written, for the forced quit.
std::mutex gPartialLock;
int gPartialFolder = -1;
std::string gPartialName;

void SetPartial(int folder, const std::string& name) {
  std::lock_guard<std::mutex> guard(gPartialLock);
  gPartialFolder = folder;
  gPartialName = name;
}

// Removes the new file and forgets it.
void DropPartial() {
  std::lock_guard<std::mutex> guard(gPartialLock);
  if (gPartialFolder >= 0) unlinkat(gPartialFolder, gPartialName.c_str(), 0);
  gPartialFolder = -1;
}

// A new file beside the target, created exclusively: ".NAME.stitch-XXXXXX"
// (just ".stitch-XXXXXX" when the name is too long for that). Its
// permissions are those of the file it replaces, else the usual ones for a
// new file (0666 less the umask).
int CreateBeside(int folder, const Target& target, std::string* name) {
  const std::string stem = target.name.size() + 16 <= NAME_MAX ? "." + target.name : std::string();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long stamp = (static_cast<unsigned long>(now.tv_nsec) ^
                                 (static_cast<unsigned long>(getpid()) << 12) ^ (attempt * 2654435761ul)) &
                                0xFFFFFFul;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".stitch-%06lx", stamp);
    *name = stem + suffix;
    const int fd = openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (target.exists) {
        fchmod(fd, target.info.st_mode & 07777);
        // Only root can give the file to its old owner; for others it is
        // theirs, as any file they write.
        if (geteuid() == 0) (void)!fchown(fd, target.info.st_uid, target.info.st_gid);
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string CheckOutputFile(const std::string& path) {
  Target target;
  std::string problem = Resolve(path, &target);
  if (!problem.empty()) return problem;
  if (target.exists && S_ISDIR(target.info.st_mode)) return "it is a folder";
  if (target.exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Reason(errno);
  if (!ReplacedByRename(target)) return "";
  struct stat folder {};
  if (stat(target.folder.c_str(), &folder) != 0) return "the folder '" + target.folder + "': " + Reason(errno);
  if (!S_ISDIR(folder.st_mode)) return "the folder '" + target.folder + "': " + Reason(ENOTDIR);
  if (faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "the folder '" + target.folder + "': " + Reason(errno);
  return "";
}

OutputResult WriteOutputFile(const std::string& path, const MosaicWriter& write, std::string* problem) {
  problem->clear();
  Target target;
  *problem = Resolve(path, &target);
  if (!problem->empty()) return OutputResult::kFailed;
  if (!ReplacedByRename(target)) {
    if (S_ISDIR(target.info.st_mode)) {
      *problem = "it is a folder";
      return OutputResult::kFailed;
    }
    return WriteInPlace(path, write, problem);
  }

  const int folder = open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    *problem = "the folder '" + target.folder + "': " + Reason(errno);
    return OutputResult::kFailed;
  }
  std::string name;
  const int fd = CreateBeside(folder, target, &name);
  if (fd < 0) {
    *problem = "cannot create a new file in '" + target.folder + "': " + Reason(errno);
    close(folder);
    return OutputResult::kFailed;
  }
  SetPartial(folder, name);
  std::FILE* stream = fdopen(fd, "wb");
  int error = 0;
  std::string reason;
  if (!stream) {
    error = errno != 0 ? errno : ENOMEM;
    close(fd);
  } else {
    error = WriteMosaicStream(stream, write, &reason);
    // On the disk before it takes the old file's place. File systems that
    // cannot sync (EINVAL) have nothing to wait for.
    if (error == 0 && fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (std::fclose(stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  OutputResult result = OutputResult::kWritten;
  if (error != 0) {
    *problem = error > 0 ? Reason(error) : reason;
    result = OutputResult::kFailed;
  } else if (InterruptRequested()) {
    result = OutputResult::kInterrupted;
  } else if (renameat(folder, name.c_str(), folder, target.name.c_str()) != 0) {
    *problem = Reason(errno);
    result = OutputResult::kFailed;
  } else {
    SetPartial(-1, "");
    fsync(folder);
  }
  DropPartial();
  close(folder);
  return result;
}

void RemovePartialOutputNow() { DropPartial(); }
