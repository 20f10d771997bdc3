// stitch's output relay against the host's last lines: what is written to
// standard error just before the relay stops, while the relay's thread sits
// between a look at its pipe that found nothing and its choice to stop, is
// passed on whole (the staged photos' paths renamed, a partial line too),
// and the no-match line among it is noticed.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pipeline/plugin_protocol.h"
#include "tests/support/test_paths.h"
#include "tools/stitch/output_relay.h"
#include "tools/stitch/relay_lines.h"

namespace {

#ifdef _WIN32
int DupFd(int fd) { return _dup(fd); }
bool Dup2Fd(int from, int to) { return _dup2(from, to) == 0; }
int CloseFd(int fd) { return _close(fd); }
int WriteFd(int fd, const std::string& text) { return _write(fd, text.data(), static_cast<unsigned>(text.size())); }
int CreateFile(const std::string& path) { return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600); }
#else
int DupFd(int fd) { return dup(fd); }
bool Dup2Fd(int from, int to) { return dup2(from, to) == to; }
int CloseFd(int fd) { return close(fd); }
int WriteFd(int fd, const std::string& text) { return static_cast<int>(write(fd, text.data(), text.size())); }
int CreateFile(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); }
#endif

std::atomic<int> gEmptyLooks{0};

// The relay thread's first look that finds nothing holds it until the stop
// has been asked for: the lines the test writes meanwhile come after that
// look and before the stop, the order that a busy machine makes now and then.
void HoldUntilStopping() {
  if (gEmptyLooks.fetch_add(1) != 0) return;
  for (int i = 0; i < 10000 && !OutputRelayStopping(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutputRelayTest, TheLinesWrittenJustBeforeTheStopArePassedOn) {
  const std::string folder = ScratchDir("output_relay");
  const std::string path = folder + "/stderr.txt";
  const std::string copy = folder + "/stitch-1/photo-1.png";
  std::fflush(stderr);
  const int kept = DupFd(2);
  ASSERT_GE(kept, 0);
  const int file = CreateFile(path);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(Dup2Fd(file, 2));
  CloseFd(file);

  SetStagedNames({StagedName{copy, "IMG_0044.jpg"}});
  gEmptyLooks = 0;
  SetOutputRelayIdleHook(&HoldUntilStopping);
  const bool started = StartOutputRelay(false);
  for (int i = 0; i < 10000 && gEmptyLooks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool looked = gEmptyLooks > 0;
  WriteFd(2, "Warning: ' " + copy + " ' overlaps none of the other pictures\n");
  WriteFd(2, std::string(kNoMatchMarker) + "\n");
  WriteFd(2, "stitch: ImageStitching:OK\n");
  WriteFd(2, "a partial line");
  const bool sawMarker = StopOutputRelay();
  SetOutputRelayIdleHook(nullptr);
  SetStagedNames({});
  Dup2Fd(kept, 2);
  CloseFd(kept);

  ASSERT_TRUE(started);
  ASSERT_TRUE(looked) << "the relay thread never looked at an empty pipe";
  EXPECT_EQ(ReadFile(path), "Warning: ' IMG_0044.jpg ' overlaps none of the other pictures\n" +
                                std::string(kNoMatchMarker) + "\nstitch: ImageStitching:OK\na partial line");
  EXPECT_TRUE(sawMarker);
}

}  // namespace
