/*
 * Gives the run its own temporary folder and points TMPDIR at it, so code that honours TMPDIR puts
 * its files there. StartPrivateTempFolder must succeed before CreatePrivateTempFile can make
 * files. EndPrivateTempFolder empties the folder, restores TMPDIR and reports the files stitch did
 * not create; RemovePrivateTempFolderNow only deletes, for a process about to exit.
 */
#include "tools/stitch/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Empty while there is no folder; the functions below test this first.
char gFolder[PATH_MAX] = "";
std::string gPreviousTmpdir;
// Tells an unset TMPDIR from an empty one, so that the end restores the right state.
bool gHadTmpdir = false;
// Files stitch made in the folder itself (the photos it converted).
std::vector<std::string> gOwnFiles;

// Calls visit(name) for every entry but "." and "..", then removes it.
template <class Visit>
void EmptyFolder(Visit visit) {
  DIR* dir = opendir(gFolder);
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    char path[PATH_MAX];
    // A path that would be cut is skipped, since the shortened name could be another file.
    if (std::snprintf(path, sizeof path, "%s/%s", gFolder, entry->d_name) >= static_cast<int>(sizeof path))
      continue;
    visit(entry->d_name);
    unlink(path);
  }
  closedir(dir);
}

}  // namespace

bool StartPrivateTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  gHadTmpdir = tmpdir != nullptr;
  gPreviousTmpdir = tmpdir ? tmpdir : "";
  std::string base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string pattern = base + "/stitch-XXXXXX";
  if (pattern.size() >= sizeof gFolder) return false;
  // mkdtemp replaces the X's in place, so it needs this writable copy.
  std::memcpy(gFolder, pattern.c_str(), pattern.size() + 1);
  if (!mkdtemp(gFolder) || setenv("TMPDIR", gFolder, 1) != 0) {
    if (gFolder[0] != '\0') rmdir(gFolder);
    gFolder[0] = '\0';
    return false;
  }
  return true;
}

std::vector<std::string> EndPrivateTempFolder() {
  std::vector<std::string> left;
  if (gFolder[0] == '\0') return left;
  EmptyFolder([&left](const char* name) {
    if (std::find(gOwnFiles.begin(), gOwnFiles.end(), name) == gOwnFiles.end()) left.emplace_back(name);
  });
  gOwnFiles.clear();
  rmdir(gFolder);
  gFolder[0] = '\0';
  if (gHadTmpdir) {
    setenv("TMPDIR", gPreviousTmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return left;
}

void RemovePrivateTempFolderNow() {
  if (gFolder[0] == '\0') return;
  EmptyFolder([](const char*) {});
  rmdir(gFolder);
}

std::string CreatePrivateTempFile(const std::string& name) {
  if (gFolder[0] == '\0' || name.empty() || name.find('/') != std::string::npos) return "";
  const std::string path = std::string(gFolder) + "/" + name;
  // O_EXCL refuses a name that already exists, so using a name twice gives "". The empty file is
  // readable by its owner only, and the caller fills it by path.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  close(fd);
  gOwnFiles.push_back(name);
  return path;
}
