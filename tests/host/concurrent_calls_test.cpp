// Two ImageStitching calls at once, each on a thread and a Lua state of its
// own, as a host with two script threads makes them. One job runs at a
// time per process: the second call waits for the first, both give the
// texts and the mosaic of a lone call, and a cancellation that one call's
// CallBack asks for stops that call alone. (scripts/test.sh runs these
// under ThreadSanitizer too, where it runs.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lua_image_stitching.h"
#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "tests/host/call_fixture.h"
#include "tests/host/host_event.h"
#include "tests/host/lua_fixture.h"
#include "tests/support/test_paths.h"

namespace {

// Every CallBack text of both calls in the order they came, "A:" or "B:"
// in front.
std::mutex gLogLock;
std::vector<std::string> gLog;
// Set once call A has received its first text.
std::condition_variable gStarted;
bool gAStarted = false;
std::unique_ptr<HostEvent> gEvent;

// note(text), with the call's letter as upvalue.
int Note(lua_State* L) {
  const std::string text = std::string(lua_tostring(L, lua_upvalueindex(1))) + ":" + lua_tostring(L, 1);
  std::lock_guard<std::mutex> guard(gLogLock);
  gLog.push_back(text);
  return 0;
}

// hold_first(): on call A's first text, lets call B start and holds the
// job a while, so that B's job would run meanwhile if jobs could overlap.
int HoldFirst(lua_State*) {
  {
    std::lock_guard<std::mutex> guard(gLogLock);
    if (gAStarted) return 0;
    gAStarted = true;
  }
  gStarted.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

int Cancel(lua_State*) {
  SignalNamedEvent(gEvent->get());
  return 0;
}

struct CallResult {
  std::vector<std::string> received;
  std::vector<std::uint8_t> pixels;
  int results = 0;
};

// One call on a state of its own; `first` runs in CallBack at the call's
// first text (a Lua expression).
CallResult Call(const char* letter, const std::vector<std::string>& paths, const std::string& first) {
  LuaHost host;
  lua_pushstring(host.L(), letter);
  lua_pushcclosure(host.L(), &Note, 1);
  lua_setglobal(host.L(), "note");
  lua_pushcfunction(host.L(), &HoldFirst);
  lua_setglobal(host.L(), "hold_first");
  lua_pushcfunction(host.L(), &Cancel);
  lua_setglobal(host.L(), "cancel");
  EXPECT_EQ(host.Run("function CallBack(text)\n"
                     "  received[#received + 1] = text\n"
                     "  note(text)\n"
                     "  if #received == 1 then " + (first.empty() ? std::string("") : first + "()") + " end\n"
                     "end"),
            "");
  CallResult result;
  EXPECT_EQ(CallImageStitching(host.L(), paths), 0);
  result.received = host.Received();
  result.results = lua_gettop(host.L());
  if (result.results == 1 && lua_type(host.L(), 1) == LUA_TUSERDATA) {
    BitmapData* mosaic = *static_cast<BitmapData**>(lua_touserdata(host.L(), 1));
    result.pixels.assign(mosaic->pixels, mosaic->pixels + std::size_t{mosaic->stride} * mosaic->height);
    FreeBitmapData(mosaic, true);
  }
  return result;
}

// Runs fn with both streams captured and dropped (the plug-in's lines).
template <class Fn>
void Quietly(Fn fn) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
}

// Calls A and B at once: B starts once A has received its first text.
void CallBoth(const std::vector<std::string>& paths, const std::string& firstOfA, CallResult* a,
              CallResult* b) {
  gLog.clear();
  gAStarted = false;
  std::thread second([&] {
    {
      std::unique_lock<std::mutex> guard(gLogLock);
      gStarted.wait(guard, [] { return gAStarted; });
    }
    *b = Call("B", paths, "");
  });
  Quietly([&] {
    *a = Call("A", paths, firstOfA);
    second.join();
  });
}

// A folder of this test case's own: ctest runs the cases side by side, and
// ScratchDir empties a folder it is given.
std::string CaseFolder(const std::string& base) {
  return base + "_" + testing::UnitTest::GetInstance()->current_test_info()->name();
}

class ConcurrentCallsTest : public testing::Test {
 protected:
  void SetUp() override {
    paths_ = WriteThreeCrops(ScratchDir(CaseFolder("concurrent_calls")));
    JobProgressReporter()->lastPercent = 0;
    Quietly([&] { lone_ = Call("lone", paths_, ""); });
    JobProgressReporter()->lastPercent = 0;
    gEvent.reset(new HostEvent);
  }
  void TearDown() override {
    gEvent.reset();
    EXPECT_EQ(temp_.Entries(), 0);
  }

  PrivateTempDir temp_{CaseFolder("concurrent_calls_tmp")};
  std::vector<std::string> paths_;
  CallResult lone_;
};

TEST_F(ConcurrentCallsTest, TheSecondCallWaitsForTheFirstAndBothGiveALoneCallsResult) {
  ASSERT_EQ(lone_.results, 1);
  CallResult a, b;
  CallBoth(paths_, "hold_first", &a, &b);
  // A's texts, then B's: B's job ran only once A's call had ended.
  std::vector<std::string> want;
  for (const std::string& text : lone_.received) want.push_back("A:" + text);
  for (const std::string& text : lone_.received) want.push_back("B:" + text);
  EXPECT_EQ(gLog, want);
  EXPECT_EQ(a.received, lone_.received);
  EXPECT_EQ(b.received, lone_.received);
  EXPECT_TRUE(a.pixels == lone_.pixels) << "call A: another mosaic";
  EXPECT_TRUE(b.pixels == lone_.pixels) << "call B: another mosaic";
}

TEST_F(ConcurrentCallsTest, ACancellationStopsTheCallThatAskedForItAlone) {
  CallResult a, b;
  CallBoth(paths_, "(function() cancel() hold_first() end)", &a, &b);
  ASSERT_FALSE(a.received.empty());
  EXPECT_EQ(a.received.back(), "ImageStitching:FAIL");
  EXPECT_EQ(a.results, 0);
  // B's first report, 10 %, is the last one A sent: the reporter's memory
  // carries over from one call to the next, so B does not send it.
  ASSERT_EQ(a.received.front(), lone_.received.front());
  const std::vector<std::string> want(lone_.received.begin() + 1, lone_.received.end());
  EXPECT_EQ(b.received, want);
  EXPECT_TRUE(b.pixels == lone_.pixels) << "call B: another mosaic";
}

}  // namespace
