// One ImageStitching call under conditions a careless host or a hostile
// file system brings: cancellations at every report, the last one
// included; a temporary folder that cannot take a file; a source replaced
// while the job runs; file names that are no UTF-8.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tests/host/call_fixture.h"
#include "tests/host/host_event.h"
#include "tests/host/lua_fixture.h"
#include "tests/image/png_fixtures.h"

namespace {

// The event the host keeps; CallBack signals it through cancel_now().
NamedEvent* gHostEvent = nullptr;

int CancelNow(lua_State*) {
  if (gHostEvent) SignalNamedEvent(gHostEvent);
  return 0;
}

struct CallOutcome {
  int pcall = -1;
  int results = -1;
  std::vector<std::string> statuses;
  std::string err;
};

// One call with CallBack recording every text and, when cancelAt > 0,
// signalling the event right after the cancelAt-th progress text. The
// reporter starts from 0, so the texts of every call are the same.
CallOutcome Call(LuaHost* host, const std::vector<std::string>& paths, int cancelAt = 0) {
  lua_State* L = host->L();
  host->ClearReceived();
  lua_pushcfunction(L, &CancelNow);
  lua_setglobal(L, "cancel_now");
  host->Run("cancel_at = " + std::to_string(cancelAt) +
            " progress = 0 "
            "function CallBack(text) received[#received + 1] = text "
            "  if text:find('%', 1, true) then progress = progress + 1 "
            "    if progress == cancel_at then cancel_now() end end end");
  JobProgressReporter()->lastPercent = 0;
  CallOutcome outcome;
  lua_settop(L, 0);
  testing::internal::CaptureStderr();
  outcome.pcall = CallImageStitching(L, paths);
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.results = lua_gettop(L);
  for (int i = 1; i <= outcome.results; ++i) {
    if (lua_type(L, i) == LUA_TUSERDATA) FreeBitmapData(*static_cast<BitmapData**>(lua_touserdata(L, i)), true);
  }
  lua_settop(L, 0);
  outcome.statuses = host->Received();
  return outcome;
}

int ProgressTexts(const CallOutcome& outcome) {
  int n = 0;
  for (const std::string& text : outcome.statuses) n += text.find('%') != std::string::npos;
  return n;
}

TEST(CallFailuresTest, CancellationAtEveryReportThenTheNextCallSucceeds) {
  const std::string dir = ScratchDir("call_cancel_every_report");
  PrivateTempDir temp("call_cancel_every_report_tmp");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  const std::string name = CancelEventName();
  UnlinkNamedEvent(name.c_str());

  LuaHost host;
  const CallOutcome quiet = Call(&host, paths);
  ASSERT_EQ(quiet.pcall, 0);
  ASSERT_EQ(quiet.results, 1) << quiet.err;
  ASSERT_EQ(quiet.statuses.back(), "ImageStitching:OK");
  const int reports = ProgressTexts(quiet);
  ASSERT_GE(reports, 6);

  // The host keeps one event for all calls, or creates and removes it
  // around each call.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "event kept by the host" : "event removed after each call");
    if (kept) gHostEvent = CreateNamedEvent(name.c_str());
    for (int k = 1; k <= reports; ++k) {
      SCOPED_TRACE("cancelled after progress text " + std::to_string(k));
      if (!kept) gHostEvent = CreateNamedEvent(name.c_str());
      ASSERT_NE(gHostEvent, nullptr);
      const CallOutcome cancelled = Call(&host, paths, k);
      EXPECT_EQ(cancelled.pcall, 0);
      EXPECT_EQ(CountTemporaryFiles(), 0);
      if (k < reports) {
        // Stopped at the next report: nothing after it was sent.
        EXPECT_EQ(cancelled.results, 0);
        EXPECT_EQ(cancelled.statuses.back(), "ImageStitching:FAIL");
        EXPECT_EQ(ProgressTexts(cancelled), k);
        EXPECT_NE(cancelled.err.find("Canceled\n"), std::string::npos) << cancelled.err;
      } else {
        // After the last report the job has nothing left to stop.
        EXPECT_EQ(cancelled.results, 1);
        EXPECT_EQ(cancelled.statuses.back(), "ImageStitching:OK");
      }
      if (!kept) {
        DestroyNamedEvent(gHostEvent, name.c_str());
        gHostEvent = nullptr;
      }
      // A cancellation belongs to the call it was meant for.
      const CallOutcome next = Call(&host, paths);
      EXPECT_EQ(next.results, 1) << next.err;
      EXPECT_EQ(next.statuses, quiet.statuses);
    }
    if (kept) {
      DestroyNamedEvent(gHostEvent, name.c_str());
      gHostEvent = nullptr;
    }
  }
}

#ifndef _WIN32
// POSIX only: GoogleTest captures standard error through a file in the
// same temporary folder on Windows, so the Windows build checks this
// through lua.exe (tests/lua/bad_inputs_test.lua).
TEST(CallFailuresTest, TemporaryFileThatCannotBeCreatedIsNamed) {
  const std::string dir = ScratchDir("call_no_temporary_file");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  std::FILE* plain = std::fopen((dir + "/plain").c_str(), "w");
  ASSERT_NE(plain, nullptr);
  std::fclose(plain);
  struct Case {
    std::string folder;
    const char* reason;
  };
  const Case cases[] = {
      {dir + "/missing", "No such file or directory"},
      {dir + "/plain", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ScopedEnvironment tmpdir("TMPDIR", c.folder.c_str());
    LuaHost host;
    const CallOutcome outcome = Call(&host, paths);
    EXPECT_EQ(outcome.pcall, 0);
    EXPECT_EQ(outcome.results, 0);
    EXPECT_EQ(outcome.statuses, std::vector<std::string>{"ImageStitching:FAIL"});
    EXPECT_EQ(outcome.err, "Error: can't create a temporary file in ' " + c.folder + " ': " + c.reason + "\n");
  }
}
#endif

TEST(CallFailuresTest, SourceReplacedDuringTheJobFailsTheCall) {
  const std::string dir = ScratchDir("call_source_replaced");
  PrivateTempDir temp("call_source_replaced_tmp");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  // Replacements: another size, and the same size as a gray picture.
  const RgbImage scene = TexturedImage(240, 80, 5);
  ASSERT_TRUE(WriteRgbPng(dir + "/smaller.png", Crop(scene, 60, 0, 90, 80), 200));
  fixtures::PngFile gray;
  gray.width = 100;
  gray.height = 80;
  gray.samples.assign(100 * 80, 128);
  ASSERT_TRUE(fixtures::WritePng(dir + "/gray.png", gray));
  // The same size, mode and resolution: the picture mirrored left to right.
  RgbImage flopped = Crop(scene, 60, 0, 100, 80);
  for (int y = 0; y < flopped.height; ++y)
    for (int x = 0; x < flopped.width / 2; ++x)
      for (int c = 0; c < 3; ++c)
        std::swap(flopped.rgb[(y * flopped.width + x) * 3 + c],
                  flopped.rgb[(y * flopped.width + flopped.width - 1 - x) * 3 + c]);
  ASSERT_TRUE(WriteRgbPng(dir + "/flopped.png", flopped, 200));
  struct Case {
    const char* label;
    std::string replacement;
  };
  const Case cases[] = {{"smaller picture", dir + "/smaller.png"},
                        {"same size in gray", dir + "/gray.png"},
                        {"same size and mode, other pixels", dir + "/flopped.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> fresh = WriteThreeCrops(dir);
    LuaHost host;
    // The last report of stage 1 (30 %) comes after every source was read
    // once; on worker threads the second reads may begin as soon as
    // registration does.
    host.Run("replacement, target = '" + c.replacement + "', '" + fresh[1] + "'");
    lua_State* L = host.L();
    host.Run("function CallBack(text) received[#received + 1] = text "
             "  if text == 'ImageStitching:%30' then "
             "    local i = assert(io.open(replacement, 'rb')) local data = i:read('*a') i:close() "
             "    local o = assert(io.open(target, 'wb')) o:write(data) o:close() end end");
    JobProgressReporter()->lastPercent = 0;
    lua_settop(L, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(CallImageStitching(L, fresh), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> statuses = host.Received();
    ASSERT_NE(std::find(statuses.begin(), statuses.end(), "ImageStitching:%30"), statuses.end());
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(statuses.back(), "ImageStitching:FAIL");
    EXPECT_NE(err.find("Error: ' " + fresh[1] + " ' changed during the job"), std::string::npos) << err;
    EXPECT_EQ(CountTemporaryFiles(), 0);
    if (lua_gettop(L) > 0 && lua_type(L, 1) == LUA_TUSERDATA) {
      FreeBitmapData(*static_cast<BitmapData**>(lua_touserdata(L, 1)), true);
    }
    lua_settop(L, 0);
  }
}

#ifndef _WIN32
// POSIX only: Windows takes file names as UTF-16, converted from UTF-8.
TEST(CallFailuresTest, FileNamesThatAreNoUtf8Stitch) {
  const std::string dir = ScratchDir("call_byte_names");
  PrivateTempDir temp("call_byte_names_tmp");
  std::vector<std::string> paths = WriteThreeCrops(dir);
  const char* names[] = {"/caf\xe9.png", "/\xff\xfe.png", "/plain.png"};
  for (int i = 0; i < 3; ++i) {
    const std::string renamed = dir + names[i];
    ASSERT_EQ(std::rename(paths[i].c_str(), renamed.c_str()), 0);
    paths[i] = renamed;
  }
  LuaHost host;
  const CallOutcome outcome = Call(&host, paths);
  EXPECT_EQ(outcome.results, 1) << outcome.err;
  EXPECT_EQ(outcome.statuses.back(), "ImageStitching:OK");
}
#endif

}  // namespace
