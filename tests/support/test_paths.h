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
