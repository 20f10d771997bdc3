#include "host/lua_image_stitching.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tests/host/host_event.h"
#include "tests/host/call_fixture.h"
#include "tests/host/lua_fixture.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

// Two overlapping crops of one textured picture, at 300 and 150 dpi.
std::vector<std::string> WriteOverlappingPair(const std::string& dir,
                                              const std::string& leftName = "left.png",
                                              const std::string& rightName = "right.png") {
  const RgbImage scene = TexturedImage(640, 360, 7);
  const std::string left = dir + "/" + leftName;
  const std::string right = dir + "/" + rightName;
  EXPECT_TRUE(WriteRgbPng(left, Crop(scene, 0, 0, 400, 360), 300));
  EXPECT_TRUE(WriteRgbPng(right, Crop(scene, 240, 0, 400, 360), 150));
  return {left, right};
}

// Runs "return ImageStitching(a, b)" with the two paths in globals a and b.
// Returns the number of values the call returned; standard error in *err.
int CallWithPair(LuaHost& host, const std::vector<std::string>& paths, std::string* err) {
  lua_State* L = host.L();
  lua_register(L, "ImageStitching", &LuaImageStitching);
  lua_pushstring(L, paths[0].c_str());
  lua_setglobal(L, "a");
  lua_pushstring(L, paths[1].c_str());
  lua_setglobal(L, "b");
  testing::internal::CaptureStderr();
  const int top = lua_gettop(L);
  EXPECT_EQ(luaL_loadstring(L, "return ImageStitching(a, b)"), 0);
  EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0);
  *err = testing::internal::GetCapturedStderr();
  return lua_gettop(L) - top;
}

// The mosaic a call returned, on top of the stack.
BitmapData* ReturnedBitmap(lua_State* L) {
  if (lua_type(L, -1) != LUA_TUSERDATA) return nullptr;
  return *static_cast<BitmapData**>(lua_touserdata(L, -1));
}

// signal(): the host signals its cancellation event (the upvalue).
int SignalFromLua(lua_State* L) {
  NamedEvent* event = static_cast<NamedEvent*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushboolean(L, SignalNamedEvent(event));
  return 1;
}

TEST(LuaImageStitchingTest, SuccessReturnsOneBitmapWithTheHostMetatable) {
  const std::string dir = ScratchDir("lua_image_stitching_success");
  PrivateTempDir temp("lua_image_stitching_success_tmp");
  const std::vector<std::string> paths = WriteOverlappingPair(dir);

  LuaHost host;
  lua_State* L = host.L();
  lua_pushstring(L, "left alone");
  lua_pushcfunction(L, &LuaImageStitching);
  lua_pushstring(L, paths[0].c_str());
  lua_pushstring(L, paths[1].c_str());
  lua_pushboolean(L, 1);
  ASSERT_EQ(lua_pcall(L, 3, LUA_MULTRET, 0), 0);

  const std::vector<std::string> received = host.Received();
  ASSERT_FALSE(received.empty());
  ASSERT_EQ(received.back(), "ImageStitching:OK");
  // Progress came before the status, in increasing order, ending at 100.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[received.size() - 2], "ImageStitching:%100");
  int last = 0;
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    ASSERT_EQ(received[i].compare(0, 16, "ImageStitching:%"), 0) << received[i];
    const int percent = std::atoi(received[i].c_str() + 16);
    EXPECT_GT(percent, last) << received[i];
    last = percent;
  }

  ASSERT_EQ(lua_gettop(L), 2);  // one value above what was there
  EXPECT_STREQ(lua_tostring(L, 1), "left alone");
  ASSERT_EQ(lua_type(L, 2), LUA_TUSERDATA);
  ASSERT_TRUE(lua_getmetatable(L, 2));
  lua_getfield(L, LUA_REGISTRYINDEX, "LBitmapData");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);

  BitmapData* mosaic = *static_cast<BitmapData**>(lua_touserdata(L, 2));
  ASSERT_NE(mosaic, nullptr);
  EXPECT_EQ(mosaic->colorMode, kRgb24);
  EXPECT_EQ(mosaic->stride, 3 * mosaic->width);
  EXPECT_EQ(mosaic->resolution, 150u);  // the smaller of the two
  EXPECT_GE(mosaic->width, 400u);
  EXPECT_NE(mosaic->pixels, nullptr);
  EXPECT_EQ(CountTemporaryFiles(), 0);
  // The host owns it now; this host releases it here.
  FreeBitmapData(mosaic, true);
}

// A picture that matches neither of the others: the call names it on
// standard error, between the registration's last report and the
// composition's first, and still returns the mosaic of the other two.
TEST(LuaImageStitchingTest, PictureLeftOutIsNamed) {
  const std::string dir = ScratchDir("lua_image_stitching_left_out");
  PrivateTempDir temp("lua_image_stitching_left_out_tmp");
  const std::vector<std::string> paths = WriteOverlappingPair(dir);
  const std::string other = dir + "/other.png";
  ASSERT_TRUE(WriteRgbPng(other, TexturedImage(240, 240, 8)));

  LuaHost host;
  ASSERT_EQ(host.Run("function CallBack(text) io.stderr:write('CB:', text, '\\n') end"), "");
  lua_State* L = host.L();
  lua_pushcfunction(L, &LuaImageStitching);
  lua_pushstring(L, paths[0].c_str());
  lua_pushstring(L, other.c_str());
  lua_pushstring(L, paths[1].c_str());
  testing::internal::CaptureStderr();
  ASSERT_EQ(lua_pcall(L, 3, LUA_MULTRET, 0), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning =
      "CB:ImageStitching:%75\nWarning: ' " + other +
      " ' overlaps none of the other pictures and is left out of the mosaic\nCB:ImageStitching:%83\n";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(paths[0] + " ' overlaps"), std::string::npos);
  EXPECT_NE(err.find("CB:ImageStitching:OK"), std::string::npos);
  ASSERT_EQ(lua_type(L, -1), LUA_TUSERDATA);
  FreeBitmapData(*static_cast<BitmapData**>(lua_touserdata(L, -1)), true);
}

TEST(LuaImageStitchingTest, FailuresLeaveNoTemporaryFileAndNoResult) {
  const std::string dir = ScratchDir("lua_image_stitching_fail");
  PrivateTempDir temp("lua_image_stitching_fail_tmp");
  const RgbImage a = TexturedImage(120, 90, 1);
  const RgbImage b = TexturedImage(120, 90, 2);
  ASSERT_TRUE(WriteRgbPng(dir + "/a.png", a));
  ASSERT_TRUE(WriteRgbPng(dir + "/b.png", b));

  struct Case {
    const char* label;
    const char* call;
    const char* status;
    const char* errorLine;  // expected on standard error, or ""
  };
  const Case cases[] = {
      {"missing file", "return ImageStitching(dir .. '/a.png', dir .. '/none.png')",
       "ImageStitching:FAIL", "Error: can't open '"},
      {"unrelated pictures", "return ImageStitching(dir .. '/a.png', dir .. '/b.png')",
       "ImageStitching:FAIL", "##err_no_matching_images##\n"},
      {"one source", "return ImageStitching(dir .. '/a.png')", "ImageStitching:FAIL - no sources",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LuaHost host;
    lua_register(host.L(), "ImageStitching", &LuaImageStitching);
    lua_pushstring(host.L(), dir.c_str());
    lua_setglobal(host.L(), "dir");
    testing::internal::CaptureStderr();
    ASSERT_EQ(luaL_loadstring(host.L(), c.call), 0);
    ASSERT_EQ(lua_pcall(host.L(), 0, LUA_MULTRET, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lua_gettop(host.L()), 0);  // no value returned
    ASSERT_FALSE(host.Received().empty());
    EXPECT_EQ(host.Received().back(), c.status);
    EXPECT_NE(err.find(c.errorLine), std::string::npos) << err;
    EXPECT_EQ(CountTemporaryFiles(), 0);
  }
}

// Paths go through the call as UTF-8 and reach the files as UTF-16 and back:
// accented letters, CJK and a character outside the basic plane (a
// surrogate pair in UTF-16), in the folders, the file names and the
// temporary folder.
TEST(LuaImageStitchingTest, NonAsciiPathsEndToEnd) {
  const std::string name = "lua_image_stitching_\xC3\xA4\xC3\xB8\xE6\x97\xA5\xF0\x9F\x93\xB7";
  const std::string dir = ScratchDir(name);
#ifdef _WIN32
  // GoogleTest captures standard error through a file it names with the
  // ANSI temporary-path call, which cannot name this folder; the Windows
  // build's non-ASCII temporary folder is tested by tests/windows/.
  PrivateTempDir temp("lua_image_stitching_non_ascii_tmp");
#else
  PrivateTempDir temp(name + "_tmp");
#endif
  const std::vector<std::string> paths =
      WriteOverlappingPair(dir, "links \xC3\xA9t\xC3\xA9.png", "\xE5\x8F\xB3 \xF0\x9F\x8C\x84.png");

  LuaHost host;
  std::string err;
  ASSERT_EQ(CallWithPair(host, paths, &err), 1) << err;
  ASSERT_FALSE(host.Received().empty());
  EXPECT_EQ(host.Received().back(), "ImageStitching:OK") << err;
  BitmapData* mosaic = ReturnedBitmap(host.L());
  ASSERT_NE(mosaic, nullptr);
  EXPECT_EQ(mosaic->resolution, 150u);
  EXPECT_GE(mosaic->width, 400u);
  EXPECT_EQ(CountTemporaryFiles(), 0);
  FreeBitmapData(mosaic, true);
}

// A host that cancels while the last picture is composed: the job has
// written the mosaic into the temporary file when its last report (100)
// finds the event signalled. The call reports FAIL, returns nothing and
// removes the file.
TEST(LuaImageStitchingTest, CancelAtTheLastReportRemovesTheWrittenFile) {
  const std::string dir = ScratchDir("lua_image_stitching_cancel_last");
  PrivateTempDir temp("lua_image_stitching_cancel_last_tmp");
  const std::vector<std::string> paths = WriteOverlappingPair(dir);

  // Uncancelled, the two pictures give one composition report and then 100.
  // (Equal inlier sums make source 0, the last argument, the reference, so
  // the one composed step is step 1: 75 + 1 * 24 div 2.)
  {
    LuaHost host;
    std::string err;
    ASSERT_EQ(CallWithPair(host, paths, &err), 1);
    const std::vector<std::string> received = host.Received();
    ASSERT_GE(received.size(), 3u);
    ASSERT_EQ(received[received.size() - 3], "ImageStitching:%87");
    ASSERT_EQ(received[received.size() - 2], "ImageStitching:%100");
    ASSERT_EQ(received.back(), "ImageStitching:OK");
    FreeBitmapData(ReturnedBitmap(host.L()), true);
  }

  HostEvent event;
  ASSERT_NE(event.get(), nullptr);
  LuaHost host;
  lua_pushlightuserdata(host.L(), event.get());
  lua_pushcclosure(host.L(), &SignalFromLua, 1);
  lua_setglobal(host.L(), "signal");
  ASSERT_EQ(host.Run("function CallBack(text)\n"
                     "  received[#received + 1] = text\n"
                     "  if text == 'ImageStitching:%87' then signal() end\n"
                     "end"),
            "");
  std::string err;
  EXPECT_EQ(CallWithPair(host, paths, &err), 0);
  const std::vector<std::string> received = host.Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[received.size() - 2], "ImageStitching:%87");
  EXPECT_EQ(received.back(), "ImageStitching:FAIL");
  EXPECT_NE(err.find("Canceled\n"), std::string::npos) << err;
  EXPECT_EQ(CountTemporaryFiles(), 0);
  // The poll has reset the event.
  EXPECT_EQ(WaitNamedEvent(event.get(), 0), kEventTimeout);
}

}  // namespace
