// POSIX side of the private temporary folder: made with mkdirat in the
// temporary directory, opened at once without following links, checked to
// be the empty owner-only folder just made, and from then on used through
// its descriptor alone. Only the last step, taking the emptied folder out
// of its parent, needs its name, and only when the name still leads to the
// folder held.
#include "tools/stitch/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/stitch/progress_display.h"

namespace {

struct Folder {
  int fd = -1;         // the folder itself
  int parentFd = -1;   // the temporary directory it was made in
  std::string parent;  // that directory as the user named it
  std::string name;    // "stitch-XXXXXX", its name in the parent
  std::string path;    // how the plug-in reaches it
  bool hadTmpdir = false;
  std::string previousTmpdir;
  // Files stitch made in the folder itself (the photos it converted).
  std::vector<std::string> ownFiles;
};

Folder gFolder;

std::string Reason() { return std::strerror(errno); }

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A fresh name: six characters of a clock and process mix, as mkdtemp
// makes them.
std::string FreshName(unsigned attempt) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                           (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                           (static_cast<unsigned long long>(getpid()) << 32) ^
                           (attempt * 0x9E3779B97F4A7C15ull);
  std::string name = "stitch-";
  for (int i = 0; i < 6; ++i) {
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    name += kLetters[(mix >> 33) % (sizeof kLetters - 1)];
  }
  return name;
}

// A listing of the folder behind fd, from its start (the copy of the
// descriptor shares its position with fd); nullptr when it cannot be made.
DIR* OpenListing(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return nullptr;
  }
  rewinddir(dir);
  return dir;
}

// True when the directory behind fd has no entry but "." and "..".
bool IsEmptyFolder(int fd) {
  DIR* dir = OpenListing(fd);
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// The folder just made, opened without following a link. It must be the
// empty folder of this user that nobody else may enter: anyone who may
// write to the parent can swap the name between mkdirat and openat, but
// nobody else can make a folder that is this user's, and an empty one of
// this user's is as good as the one made.
const char* OpenMadeFolder(int parentFd, const std::string& name, int* fd) {
  *fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return "the new folder was replaced by another process";
  struct stat info {};
  if (fstat(*fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0 || !IsEmptyFolder(*fd)) {
    CloseFd(fd);
    return "the new folder was replaced by another process";
  }
  fchmod(*fd, 0700);
  return nullptr;
}

// The path the plug-in gets for the folder: /proc/self/fd/N leads to the
// folder held whatever happens to its name. Without /proc, the name is
// used, but only in a temporary directory where no other user can rename
// it (nobody else may write there, or the sticky bit is set).
const char* PluginPath(std::string* path) {
  const std::string viaFd = "/proc/self/fd/" + std::to_string(gFolder.fd);
  struct stat held {}, seen {};
  if (fstat(gFolder.fd, &held) == 0 && stat(viaFd.c_str(), &seen) == 0 && SameFile(held, seen)) {
    *path = viaFd;
    return nullptr;
  }
  struct stat parent {};
  if (fstat(gFolder.parentFd, &parent) != 0) return std::strerror(errno);
  if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0)
    return "other users may rename folders there (no sticky bit); set TMPDIR to a folder of your own";
  *path = gFolder.parent + "/" + gFolder.name;
  return nullptr;
}

// Removes every entry of the folder held; calls visit(name) for each first.
template <class Visit>
void EmptyFolder(int fd, Visit visit) {
  DIR* dir = OpenListing(fd);
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    visit(entry->d_name);
    if (unlinkat(fd, entry->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM))
      unlinkat(fd, entry->d_name, AT_REMOVEDIR);
  }
  closedir(dir);
}

// Takes the emptied folder out of its parent, when its name still leads to
// it. False when it does not: someone moved the folder away.
bool RemoveFolder() {
  struct stat held {}, named {};
  if (fstat(gFolder.fd, &held) != 0) return false;
  if (fstatat(gFolder.parentFd, gFolder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(held, named))
    return false;
  return unlinkat(gFolder.parentFd, gFolder.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool StartPrivateTempFolder(std::string* problem) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const auto fail = [&](const std::string& why) {
    *problem = "cannot create the private temporary folder in '" + base + "': " + why;
    CloseFd(&gFolder.fd);
    CloseFd(&gFolder.parentFd);
    return false;
  };
  // The temporary directory itself is the user's choice and may be a link.
  gFolder.parentFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gFolder.parentFd < 0) return fail(Reason());
  gFolder.parent = base;
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == 100) return fail("no free name");
    gFolder.name = FreshName(attempt);
    if (mkdirat(gFolder.parentFd, gFolder.name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail(Reason());
  }
  if (const char* why = OpenMadeFolder(gFolder.parentFd, gFolder.name, &gFolder.fd)) return fail(why);
  if (const char* why = PluginPath(&gFolder.path)) {
    unlinkat(gFolder.parentFd, gFolder.name.c_str(), AT_REMOVEDIR);
    return fail(why);
  }
  gFolder.hadTmpdir = tmpdir != nullptr;
  gFolder.previousTmpdir = tmpdir ? tmpdir : "";
  if (setenv("TMPDIR", gFolder.path.c_str(), 1) != 0) {
    const std::string why = Reason();
    unlinkat(gFolder.parentFd, gFolder.name.c_str(), AT_REMOVEDIR);
    return fail(why);
  }
  return true;
}

std::vector<std::string> EndPrivateTempFolder() {
  std::vector<std::string> left;
  if (gFolder.fd < 0) return left;
  EmptyFolder(gFolder.fd, [&left](const char* name) {
    if (std::find(gFolder.ownFiles.begin(), gFolder.ownFiles.end(), name) == gFolder.ownFiles.end())
      left.emplace_back(name);
  });
  gFolder.ownFiles.clear();
  if (!RemoveFolder()) {
    ShowMessage(("warning: another process moved the private temporary folder '" + gFolder.parent +
                 "/" + gFolder.name + "' away; it is left, empty, where it went")
                    .c_str(),
                true);
  }
  CloseFd(&gFolder.fd);
  CloseFd(&gFolder.parentFd);
  if (gFolder.hadTmpdir) {
    setenv("TMPDIR", gFolder.previousTmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return left;
}

void RemovePrivateTempFolderNow() {
  if (gFolder.fd < 0) return;
  EmptyFolder(gFolder.fd, [](const char*) {});
  RemoveFolder();
}

std::string PrivateTempParent() { return gFolder.fd < 0 ? std::string() : gFolder.parent; }

std::string PrivateTempPluginPath() { return gFolder.fd < 0 ? std::string() : gFolder.path; }

std::string PrivateTempName() {
  return gFolder.fd < 0 ? std::string() : gFolder.parent + "/" + gFolder.name;
}

std::FILE* CreatePrivateTempFile(const std::string& name, std::string* path, std::string* problem) {
  if (gFolder.fd < 0 || name.empty() || name.find('/') != std::string::npos) {
    *problem = "no private temporary folder";
    return nullptr;
  }
  const int fd = openat(gFolder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    *problem = Reason();
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    *problem = Reason();
    close(fd);
    unlinkat(gFolder.fd, name.c_str(), 0);
    return nullptr;
  }
  gFolder.ownFiles.push_back(name);
  *path = gFolder.path + "/" + name;
  return stream;
}
