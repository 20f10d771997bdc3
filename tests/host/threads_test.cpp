// Worker threads change nothing but speed: the same ImageStitching call on
// one, two and three threads gives the same progress and status texts, the
// same lines on both streams and the same mosaic, also when a source fails
// to load, when the reader only warns, and when the host cancels at any of
// the job's reports. (Under the sanitizer build the run is also checked for
// leaks.)
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/lua_image_stitching.h"
#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "platform/worker_pool.h"
#include "tests/host/call_fixture.h"
#include "tests/host/host_event.h"
#include "tests/host/lua_fixture.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

// Everything a call leaves that a host or a user can see.
struct CallRecord {
  std::vector<std::string> received;  // CallBack texts: progress, then the status
  std::string out, err;
  int results = 0;
  std::uint32_t width = 0, height = 0, resolution = 0;
  std::vector<std::uint8_t> pixels;
  int temporaryFiles = 0;
};

// The host's event, created and signalled by cancel() from CallBack; polls
// find no event (and so do not wait) before that.
std::unique_ptr<HostEvent> gEvent;

int CancelFromLua(lua_State*) {
  if (!gEvent) gEvent.reset(new HostEvent);
  SignalNamedEvent(gEvent->get());
  return 0;
}

// One call with `threads` threads; with cancelAt, CallBack signals the
// cancellation event when it receives that text.
CallRecord RunCall(const std::vector<std::string>& paths, bool crop, int threads,
                   const std::string& cancelAt = "", const std::string& options = "") {
  ScopedEnvironment count(kThreadCountVariable, std::to_string(threads).c_str());
  LuaHost host;
  lua_pushcfunction(host.L(), &CancelFromLua);
  lua_setglobal(host.L(), "cancel");
  EXPECT_EQ(host.Run("cancel_at = '" + cancelAt + "'\n"
                     "function CallBack(text)\n"
                     "  received[#received + 1] = text\n"
                     "  if text == cancel_at then cancel() end\n"
                     "end"),
            "");
  lua_State* L = host.L();
  JobProgressReporter()->lastPercent = 0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(CallImageStitching(L, paths, crop, crop, options), 0);
  CallRecord record;
  record.err = testing::internal::GetCapturedStderr();
  record.out = testing::internal::GetCapturedStdout();
  gEvent.reset();
  record.received = host.Received();
  record.results = lua_gettop(L);
  if (record.results == 1 && lua_type(L, 1) == LUA_TUSERDATA) {
    BitmapData* mosaic = *static_cast<BitmapData**>(lua_touserdata(L, 1));
    record.width = mosaic->width;
    record.height = mosaic->height;
    record.resolution = mosaic->resolution;
    record.pixels.assign(mosaic->pixels, mosaic->pixels + std::size_t{mosaic->stride} * mosaic->height);
    FreeBitmapData(mosaic, true);
  }
  lua_settop(L, 0);
  record.temporaryFiles = CountTemporaryFiles();
  return record;
}

void ExpectSameCall(const CallRecord& got, const CallRecord& one) {
  EXPECT_EQ(got.received, one.received);
  EXPECT_EQ(got.out, one.out);
  EXPECT_EQ(got.err, one.err);
  EXPECT_EQ(got.results, one.results);
  EXPECT_EQ(got.width, one.width);
  EXPECT_EQ(got.height, one.height);
  EXPECT_EQ(got.resolution, one.resolution);
  EXPECT_TRUE(got.pixels == one.pixels) << "the mosaics differ";
  EXPECT_EQ(got.temporaryFiles, 0);
}

// Overlapping crops of one scene: a row of three, or a grid of two by two.
std::vector<std::string> WriteCrops(const std::string& dir, bool grid) {
  const RgbImage scene = TexturedImage(320, 230, 11);
  std::vector<std::string> paths;
  const int count = grid ? 4 : 3;
  for (int i = 0; i < count; ++i) {
    const int x = grid ? (i % 2) * 130 : i * 110;
    const int y = grid ? (i / 2) * 90 : 40;
    paths.push_back(dir + "/crop" + std::to_string(i) + ".png");
    EXPECT_TRUE(WriteRgbPng(paths.back(), Crop(scene, x, y, 190, 140), 100 + 50 * i));
  }
  return paths;
}

// A copy of a PNG file damaged for the reader: cut in the middle of its
// image data (an error), or with a text chunk whose checksum is wrong (a
// warning; the picture still reads).
std::string Damaged(const std::string& path, bool cut) {
  std::vector<std::uint8_t> bytes = fixtures::ReadBytes(path);
  std::vector<std::uint8_t> out;
  if (cut) {
    out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  } else {
    // Signature and IHDR (8 + 25 bytes), a text chunk with a wrong CRC, the rest.
    out.assign(bytes.begin(), bytes.begin() + 33);
    const std::vector<std::uint8_t> text = {'T', 'i', 't', 'l', 'e', 0, 'x'};
    fixtures::PutChunk(out, "tEXt", text);
    out[out.size() - 1] ^= 0xFF;
    out.insert(out.end(), bytes.begin() + 33, bytes.end());
  }
  const std::string damaged = path + (cut ? ".cut.png" : ".warned.png");
  EXPECT_TRUE(fixtures::WriteBytes(damaged, out));
  return damaged;
}

struct SampleSet {
  std::string name;
  std::vector<std::string> paths;
  bool crop;
  std::string options = "";  // the options table, as Lua
};

std::vector<SampleSet> SampleSets(const std::string& dir) {
  std::vector<SampleSet> sets;
  const std::string arches = SourceDir() + "/examples/arches_strip/";
  const std::vector<std::string> strip = {arches + "01.png", arches + "02.png", arches + "03.png"};
  sets.push_back({"arches_strip", strip, false});
  sets.push_back({"arches_strip_cropped", strip, true});
  const std::string tone = "{exposure = true, crop = 'largest'}";
  sets.push_back({"arches_strip_exposure_largest", strip, true, tone});
  sets.push_back({"arches_strip_refined", strip, true, "{refine = true}"});
  const std::vector<std::string> row = WriteCrops(dir, false);
  const std::vector<std::string> grid = WriteCrops(ScratchDir("threads_grid"), true);
  sets.push_back({"grid_of_four", grid, true});
  sets.push_back({"grid_of_four_exposure_largest", grid, true, tone});
  sets.push_back({"grid_of_four_refined", grid, true, "{refine = true}"});
  sets.push_back({"middle_source_cut", {row[0], Damaged(row[1], true), row[2]}, false});
  sets.push_back({"middle_source_missing", {row[0], dir + "/none.png", row[2]}, false});
  sets.push_back({"middle_source_warns", {row[0], Damaged(row[1], false), row[2]}, false});
  // Too elongated for features: it matches nothing and stays out.
  const std::string sliver = dir + "/sliver.png";
  EXPECT_TRUE(WriteRgbPng(sliver, TexturedImage(3000, 4, 3)));
  sets.push_back({"elongated_source", {row[0], sliver, row[1], row[2]}, false});
  return sets;
}

// The line each set is there for, on standard error.
std::string MarkOf(const std::string& set) {
  if (set == "middle_source_cut") return "libpng error: ";
  if (set == "middle_source_missing") return "Error: can't open ' ";
  if (set == "middle_source_warns") return "libpng warning: ";
  if (set == "elongated_source") return "too elongated";
  return "";
}

TEST(ThreadsTest, SampleSetsGiveTheSameCallOnEveryThreadCount) {
  const std::string dir = ScratchDir("threads_sets");
  PrivateTempDir temp("threads_sets_tmp");
  for (const SampleSet& set : SampleSets(dir)) {
    SCOPED_TRACE(set.name);
    const CallRecord one = RunCall(set.paths, set.crop, 1, "", set.options);
    // What the set means to show: a damaged or missing source fails the
    // call before the features of the later ones are printed; the others
    // give a mosaic.
    const bool fails = set.name == "middle_source_cut" || set.name == "middle_source_missing";
    ASSERT_FALSE(one.received.empty());
    EXPECT_EQ(one.received.back(), fails ? "ImageStitching:FAIL" : "ImageStitching:OK");
    EXPECT_NE(one.err.find(MarkOf(set.name)), std::string::npos) << one.err;
    if (fails) {
      EXPECT_EQ(one.out.find("features_number[2]"), std::string::npos) << one.out;
    }
    EXPECT_EQ(one.temporaryFiles, 0);
    for (const int threads : {2, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ExpectSameCall(RunCall(set.paths, set.crop, threads, "", set.options), one);
    }
  }
}

// A table whose fields are all at their defaults is the call without one;
// the refinement changes the mosaic and nothing the host sees besides.
TEST(CallOptionsTest, DefaultsGiveThePlainCallAndRefineOnlyAnotherMosaic) {
  const std::string dir = ScratchDir("call_options");
  PrivateTempDir temp("call_options_tmp");
  const std::string arches = SourceDir() + "/examples/arches_strip/";
  const std::vector<std::string> strip = {arches + "01.png", arches + "02.png", arches + "03.png"};
  const CallRecord plain = RunCall(strip, true, 2);
  ASSERT_EQ(plain.received.back(), "ImageStitching:OK");
  ExpectSameCall(RunCall(strip, true, 2, "", "{}"), plain);
  ExpectSameCall(RunCall(strip, true, 2, "", "{refine = false}"), plain);
  const CallRecord refined = RunCall(strip, true, 2, "", "{refine = true}");
  EXPECT_EQ(refined.received, plain.received);
  EXPECT_EQ(refined.out, plain.out);
  EXPECT_EQ(refined.err, plain.err);
  EXPECT_EQ(refined.results, 1);
  EXPECT_FALSE(refined.pixels == plain.pixels);
}

TEST(ThreadsTest, CancellingAtEveryReportEndsAsOnOneThread) {
  const std::string dir = ScratchDir("threads_cancel");
  PrivateTempDir temp("threads_cancel_tmp");
  const std::vector<std::string> paths = WriteCrops(dir, true);
  const CallRecord whole = RunCall(paths, false, 1);
  ASSERT_EQ(whole.received.back(), "ImageStitching:OK");
  ASSERT_GE(whole.received.size(), 8u);
  for (std::size_t k = 0; k + 1 < whole.received.size(); ++k) {
    const std::string& at = whole.received[k];
    SCOPED_TRACE("cancelled at " + at);
    const CallRecord one = RunCall(paths, false, 1, at);
    // The job stops at the report after the one that cancelled; after the
    // last there is none, and the mosaic comes back.
    const bool last = k + 2 == whole.received.size();
    EXPECT_EQ(one.received.back(), last ? "ImageStitching:OK" : "ImageStitching:FAIL");
    EXPECT_EQ(one.err.find("Canceled\n") != std::string::npos, !last) << one.err;
    ExpectSameCall(RunCall(paths, false, 3, at), one);
    // The next call is not disturbed.
    EXPECT_EQ(RunCall(paths, false, 3).received, whole.received);
  }
}

}  // namespace
