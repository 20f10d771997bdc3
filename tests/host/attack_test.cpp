// Another local user against a call: the temporary file swapped in a
// folder anyone may write to and that has no sticky bit, and a
// cancellation event of theirs under this process's name. With root
// rights the attacker runs as another user of the machine; without, it
// runs as this user (the swap works the same way) and the event case is
// left to the ownership check's own test.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tests/host/call_fixture.h"
#include "tests/host/host_event.h"
#include "tests/host/lua_fixture.h"

namespace {

struct User {
  uid_t uid;
  gid_t gid;
};

// Another account of this machine, when this process may become it.
bool OtherUser(User* user) {
  if (geteuid() != 0) return false;
  setpwent();
  bool found = false;
  while (passwd* entry = getpwent()) {
    if (entry->pw_uid >= 1000 && entry->pw_uid != 65534) {
      *user = {entry->pw_uid, entry->pw_gid};
      found = true;
      break;
    }
  }
  endpwent();
  if (!found) {
    if (passwd* nobody = getpwnam("nobody")) {
      *user = {nobody->pw_uid, nobody->pw_gid};
      found = true;
    }
  }
  return found;
}

// The attacker program, copied where any user can run it.
std::string AttackerCopy(const std::string& folder) {
  const std::string copy = folder + "/attacker";
  const std::string command = "cp '" + std::string(IS_BINARY_DIR) + "/bin/is_attacker' '" + copy +
                              "' && chmod 755 '" + copy + "'";
  return std::system(command.c_str()) == 0 ? copy : "";
}

// Starts the attacker, as `user` when given; its standard output goes to
// `output`.
pid_t Start(const std::vector<std::string>& args, const User* user, const std::string& output) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!freopen(output.c_str(), "w", stdout)) _exit(4);
  if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) _exit(3);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(5);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

struct Mosaic {
  std::string status;
  std::string err;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};

Mosaic Stitch(LuaHost* host, const std::vector<std::string>& paths) {
  lua_State* L = host->L();
  host->ClearReceived();
  JobProgressReporter()->lastPercent = 0;
  lua_settop(L, 0);
  Mosaic mosaic;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CallImageStitching(L, paths), 0);
  mosaic.err = testing::internal::GetCapturedStderr();
  if (lua_gettop(L) == 1 && lua_type(L, 1) == LUA_TUSERDATA) {
    BitmapData* bitmap = *static_cast<BitmapData**>(lua_touserdata(L, 1));
    mosaic.width = bitmap->width;
    mosaic.height = bitmap->height;
    mosaic.pixels.assign(bitmap->pixels, bitmap->pixels + bitmap->stride * bitmap->height);
    FreeBitmapData(bitmap, true);
  }
  lua_settop(L, 0);
  const std::vector<std::string> texts = host->Received();
  mosaic.status = texts.empty() ? "" : texts.back();
  return mosaic;
}

TEST(AttackTest, TemporaryFileCannotBeSwappedInAnOpenFolder) {
  const std::string dir = ScratchDir("attack_swap");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  char pattern[] = "/tmp/is-attack-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string open = folder + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // anyone may write; no sticky bit
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string victim = folder + "/victim.txt";
  {
    std::FILE* f = std::fopen(victim.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("precious", f);
    std::fclose(f);
  }
  const std::string attacker = AttackerCopy(folder);
  ASSERT_FALSE(attacker.empty());
  User other{};
  const bool asOther = OtherUser(&other);

  std::unique_ptr<ScopedEnvironment> tmpdir(new ScopedEnvironment("TMPDIR", open.c_str()));
  LuaHost host;
  const Mosaic reference = Stitch(&host, paths);
  ASSERT_EQ(reference.status, "ImageStitching:OK") << reference.err;

  const std::string swaps = folder + "/swaps.txt";
  const pid_t pid = Start({attacker, "swap", open, victim, "30"}, asOther ? &other : nullptr, swaps);
  usleep(100 * 1000);
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Mosaic attacked = Stitch(&host, paths);
    EXPECT_EQ(attacked.status, "ImageStitching:OK") << attacked.err;
    EXPECT_EQ(attacked.width, reference.width);
    EXPECT_EQ(attacked.height, reference.height);
    EXPECT_TRUE(attacked.pixels == reference.pixels) << "the result is not the job's mosaic";
    EXPECT_TRUE(ReadText(victim) == "precious") << "the job wrote through the attacker's link";
  }
  kill(pid, SIGTERM);
  Wait(pid);
  std::printf("attacker as %s, swaps: %s\n", asOther ? "another user" : "this user",
              ReadText(swaps).c_str());
  tmpdir.reset();
  // Nothing of the calls stays in the folder: no file to find, none moved.
  const std::string listing = folder + "/listing.txt";
  ASSERT_EQ(std::system(("ls -A '" + open + "' > '" + listing + "'").c_str()), 0);
  EXPECT_EQ(ReadText(listing), "");
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(AttackTest, AnotherUsersCancellationEventIsIgnored) {
  User other{};
  if (!OtherUser(&other)) GTEST_SKIP() << "needs root and a second user; the ownership check has its own test";
  const std::string dir = ScratchDir("attack_event");
  PrivateTempDir temp("attack_event_tmp");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  char pattern[] = "/tmp/is-attack-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string attacker = AttackerCopy(folder);
  ASSERT_FALSE(attacker.empty());

  const std::string name = CancelEventName();
  UnlinkNamedEvent(name.c_str());
  ASSERT_EQ(Wait(Start({attacker, "event", name}, &other, folder + "/out.txt")), 0);

  LuaHost host;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const Mosaic mosaic = Stitch(&host, paths);
    EXPECT_EQ(mosaic.status, "ImageStitching:OK");
    // One line per call says why the event is not obeyed.
    const std::string line = "Ignoring the cancellation event " + name +
                             ": it belongs to another user (" + std::to_string(other.uid) + ")\n";
    EXPECT_EQ(mosaic.err, line);
  }
  EXPECT_TRUE(UnlinkNamedEvent(name.c_str()));
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
