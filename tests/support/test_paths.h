// Where tests find the sources and write their scratch files.
#pragma once

#include <string>

// Root of the source tree (for examples/ and fixtures).
std::string SourceDir();
// A fresh, empty folder for one test, below the build tree (one tree of
// them per IS_TEST_THREADS run).
std::string ScratchDir(const std::string& name);
// Names of the "tmpis*" files in the temporary directory.
int CountTemporaryFiles();

// Sets an environment variable (nullptr: unsets it) for one scope and puts
// the old value back after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// Points TMPDIR (TMP and TEMP on Windows, where GetTempPathW looks) at a
// fresh private folder, ScratchDir(name), for one test, so that what the
// test leaves behind there can be counted exactly; puts the old values back
// after.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const std::string& name);
  const std::string& dir() const { return dir_; }
  // Entries of the folder (files and folders alike), -1 when it cannot be read.
  int Entries() const;

 private:
  std::string dir_;
  ScopedEnvironment tmpdir_;
#ifdef _WIN32
  ScopedEnvironment temp_;
#endif
};
