#include "tests/support/test_paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

std::string SourceDir() { return IS_SOURCE_DIR; }

std::string ScratchDir(const std::string& name) {
  // A test program that ctest also runs on worker threads (IS_TEST_THREADS)
  // may run beside itself: each run has folders of its own, or one would
  // empty the other's.
  std::string root = std::string(IS_BINARY_DIR) + "/test_scratch/";
  const char* threads = std::getenv("IS_TEST_THREADS");
  if (threads && *threads) root += std::string("threads") + threads + "/";
  const std::string dir = root + name;
  std::error_code ignored;
  fs::remove_all(fs::u8path(dir), ignored);
  fs::create_directories(fs::u8path(dir), ignored);
  return dir;
}

int CountTemporaryFiles() {
#ifdef _WIN32
  // Where the plug-in's temporary files go: the folder GetTempPathW names.
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error);
  if (error) return 0;
#else
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = (tmp && *tmp) ? tmp : "/tmp";
#endif
  int count = 0;
  std::error_code error2;
  for (fs::directory_iterator it(dir, error2), end; !error2 && it != end; it.increment(error2)) {
    if (it->path().filename().u8string().compare(0, 5, "tmpis") == 0) ++count;
  }
  return count;
}

namespace {

void SetVariable(const std::string& name, const std::string* value) {
#ifdef _WIN32
  // Through the wide form, for values outside the ANSI code page; the
  // runtime passes it on to the process environment, where GetTempPathW
  // reads it. An empty value removes the variable.
  const std::wstring wideName = fs::u8path(name).wstring();
  const std::wstring wideValue = value ? fs::u8path(*value).wstring() : std::wstring();
  _wputenv_s(wideName.c_str(), wideValue.c_str());
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  hadOld_ = old != nullptr;
  if (old) old_ = old;
  const std::string text = value ? value : "";
  SetVariable(name_, value ? &text : nullptr);
}

ScopedEnvironment::~ScopedEnvironment() { SetVariable(name_, hadOld_ ? &old_ : nullptr); }

#ifdef _WIN32
PrivateTempDir::PrivateTempDir(const std::string& name)
    : dir_(ScratchDir(name)), tmpdir_("TMP", dir_.c_str()), temp_("TEMP", dir_.c_str()) {}
#else
PrivateTempDir::PrivateTempDir(const std::string& name)
    : dir_(ScratchDir(name)), tmpdir_("TMPDIR", dir_.c_str()) {}
#endif

int PrivateTempDir::Entries() const {
  std::error_code error;
  fs::directory_iterator it(fs::u8path(dir_), error), end;
  if (error) return -1;
  int count = 0;
  for (; !error && it != end; it.increment(error)) ++count;
  return count;
}
