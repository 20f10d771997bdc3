// Exhausted memory at every allocation point of one three-source call
// through the Lua boundary, and at the places where a leak or a Lua error
// once hid: the bitmap of a PNG write, the userdata of the result, the
// pixel block of a picture whose rows never come.
#include <dirent.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/raster.h"
#include "tests/host/call_fixture.h"
#include "tests/host/lua_fixture.h"
#include "tests/image/png_fixtures.h"
#include "tests/reliability/allocation_gate.h"

namespace {

// Lua's own blocks bypass the gate; while gLuaFails is set they fail.
bool gLuaFails = false;

void* LuaAllocate(void*, void* block, std::size_t, std::size_t size) {
  if (size == 0) {
    gate::RawFree(block);
    return nullptr;
  }
  if (gLuaFails) return nullptr;
  return gate::RawRealloc(block, size);
}

int FailLuaFromNowOn(lua_State*) {
  gLuaFails = true;
  return 0;
}

// A host state like the engine's, on the ungated allocator. CallBack keeps
// every text; with fail_lua_at set to a text, Lua's own allocations fail
// once CallBack has received it.
class SweepHost : public LuaHost {
 public:
  SweepHost() : LuaHost(true, &LuaAllocate) {
    lua_pushcfunction(L(), &FailLuaFromNowOn);
    lua_setglobal(L(), "fail_lua");
    Run("fail_lua_at = nil function CallBack(text) received[#received + 1] = text "
        "  if text == fail_lua_at then fail_lua() end end");
  }
  ~SweepHost() { gLuaFails = false; }
  std::vector<std::string> TakeReceived() {
    std::vector<std::string> texts = Received();
    ClearReceived();
    return texts;
  }
};

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
  closedir(dir);
  return count;
}

struct SweepRun {
  int pcall;
  int results;     // values above the sentinel
  bool sentinel;   // the value below the arguments is still there
  std::string status;
  std::string err;
  long heldAfter;  // blocks of the run still held once the mosaic is freed
};

// One call with the gate in `mode`; the returned mosaic is freed before the
// held blocks are counted.
SweepRun RunCall(SweepHost* host, const std::vector<std::string>& paths, gate::Mode mode, long k) {
  lua_State* L = host->L();
  lua_settop(L, 0);
  lua_pushliteral(L, "sentinel");
  JobProgressReporter()->lastPercent = 0;
  testing::internal::CaptureStderr();
  std::fflush(stdout);
  gate::Arm(mode, k);
  SweepRun run{};
  run.pcall = CallImageStitching(L, paths);
  gate::Disarm();
  run.err = testing::internal::GetCapturedStderr();
  run.results = lua_gettop(L) - 1;
  run.sentinel = lua_type(L, 1) == LUA_TSTRING && std::strcmp(lua_tostring(L, 1), "sentinel") == 0;
  for (int i = 2; i <= lua_gettop(L); ++i) {
    if (lua_type(L, i) == LUA_TUSERDATA) {
      FreeBitmapData(*static_cast<BitmapData**>(lua_touserdata(L, i)), true);
    }
  }
  lua_settop(L, 0);
  const std::vector<std::string> texts = host->TakeReceived();
  run.status = texts.empty() ? "" : texts.back();
  run.heldAfter = gate::HeldBlocks();
  return run;
}

// The job's worker threads take part in the sweep (their allocations can
// be the one that fails), except under AddressSanitizer: its runtime sets
// up every new thread with an allocation of its own and stops the process
// when that one fails.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSweepOnWorkers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSweepOnWorkers = false;
#else
constexpr bool kSweepOnWorkers = true;
#endif
#else
constexpr bool kSweepOnWorkers = true;
#endif

TEST(AllocationSweep, EveryAllocationOfAThreeSourceCallFailsCleanly) {
  ScopedEnvironment threads("IMAGESTITCHING_THREADS", kSweepOnWorkers ? "3" : "1");
  const std::string dir = ScratchDir("allocation_sweep");
  PrivateTempDir temp("allocation_sweep_tmp");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  SweepHost host;
  // A first call takes what the runtime keeps for good (stream buffers).
  ASSERT_EQ(RunCall(&host, paths, gate::kCount, 0).status, "ImageStitching:OK");
  const SweepRun counted = RunCall(&host, paths, gate::kCount, 0);
  ASSERT_EQ(counted.status, "ImageStitching:OK") << counted.err;
  ASSERT_EQ(counted.heldAfter, 0);
  const long points = gate::Count();
  ASSERT_GT(points, 100);
  const int descriptors = OpenDescriptors();

  for (const gate::Mode mode : {gate::kFailOne, gate::kFailFrom}) {
    int ok = 0, failed = 0;
    // Points whose FAIL came without the line of an exhausted heap, with
    // what was said there.
    std::vector<std::string> silent;
    for (long k = 1; k <= points; ++k) {
      SCOPED_TRACE(std::string(mode == gate::kFailOne ? "only allocation " : "every allocation from ") +
                   std::to_string(k) + " of " + std::to_string(points) + " fails");
      const SweepRun run = RunCall(&host, paths, mode, k);
      ASSERT_EQ(run.pcall, 0) << "a Lua error left the call";
      ASSERT_TRUE(run.sentinel);
      if (run.status == "ImageStitching:OK") {
        ASSERT_EQ(run.results, 1);
        ++ok;
      } else {
        ASSERT_EQ(run.status, "ImageStitching:FAIL") << run.err;
        ASSERT_EQ(run.results, 0);
        // Whatever stopped the job said so: an exhausted heap is "Memory
        // error" (the PNG reader's "Memory full" where a picture's blocks
        // did not fit, the system's words where the temporary file could not
        // be made), never a file that "can't open" (every one exists).
        const bool said = run.err.find("Memory error") != std::string::npos ||
                          run.err.find("Memory full") != std::string::npos ||
                          run.err.find("Cannot allocate memory") != std::string::npos;
        if (!said || run.err.find("can't open") != std::string::npos)
          silent.push_back(std::to_string(k) + ": '" + run.err + "'");
        ++failed;
      }
      ASSERT_EQ(run.heldAfter, 0) << gate::HeldBytes() << " bytes leaked\n" << run.err;
      ASSERT_EQ(CountTemporaryFiles(), 0);
      ASSERT_EQ(OpenDescriptors(), descriptors);
    }
    std::printf("%s: %ld allocation points, %d calls OK, %d FAIL\n",
                mode == gate::kFailOne ? "one allocation fails" : "every allocation from k on fails",
                points, ok, failed);
    EXPECT_TRUE(silent.empty()) << silent.size() << " FAIL without the line of an exhausted heap, from point "
                                << (silent.empty() ? std::string() : silent.front());
    if (mode == gate::kFailFrom) {
      EXPECT_GT(failed, points / 2);
    }
  }
  // The state is fine afterwards.
  EXPECT_EQ(RunCall(&host, paths, gate::kCount, 0).status, "ImageStitching:OK");
}

TEST(AllocationSweep, LuaOutOfMemoryAfterTheJobLeavesNoErrorAndNoLeak) {
  const std::string dir = ScratchDir("allocation_lua_push");
  PrivateTempDir temp("allocation_lua_push_tmp");
  const std::vector<std::string> paths = WriteThreeCrops(dir);
  SweepHost host;
  // From the last progress report on, Lua itself cannot allocate: the
  // result must not need it, and the OK it cannot deliver is lost quietly.
  host.Run("fail_lua_at = 'ImageStitching:%100'");
  const SweepRun run = RunCall(&host, paths, gate::kCount, 0);
  gLuaFails = false;
  EXPECT_EQ(run.pcall, 0);
  EXPECT_TRUE(run.sentinel);
  EXPECT_EQ(run.results, 1);
  EXPECT_EQ(run.status, "ImageStitching:%100");
  EXPECT_EQ(run.heldAfter, 0);
  EXPECT_EQ(CountTemporaryFiles(), 0);
  host.Run("fail_lua_at = nil");
  EXPECT_EQ(RunCall(&host, paths, gate::kCount, 0).status, "ImageStitching:OK");
}

TEST(AllocationSweep, WritingAPictureReleasesItsBitmapAtEveryFailure) {
  const std::string dir = ScratchDir("allocation_save_png");
  UniqueRaster raster(CreateRaster(64, 140));
  for (int i = 0; i < 64 * 140; ++i) raster->pixels[i] = 0x00102030u + static_cast<std::uint32_t>(i);
  const std::string path = dir + "/out.png";
  // Through libpng, and in bands (the pieces, zlib's streams, the row
  // buffers).
  PngWriteOptions banded;
  banded.compressionLevel = 1;
  banded.strategy = Z_RLE;
  banded.filters = PNG_FILTER_PAETH;
  banded.inBands = true;
  for (const PngWriteOptions& options : {PngWriteOptions(), banded}) {
    SCOPED_TRACE(options.inBands ? "in bands" : "through libpng");
    gate::Arm(gate::kCount);
    ASSERT_TRUE(SavePngRaster(path, raster.get(), 96, options));
    gate::Disarm();
    const long points = gate::Count();
    ASSERT_GT(points, 3);
    for (long k = 1; k <= points; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(points) + " fails");
      testing::internal::CaptureStderr();
      gate::Arm(gate::kFailOne, k);
      bool saved = false;
      try {
        saved = SavePngRaster(path, raster.get(), 96, options);
      } catch (const std::bad_alloc&) {
      }
      gate::Disarm();
      testing::internal::GetCapturedStderr();
      (void)saved;
      EXPECT_EQ(gate::HeldBlocks(), 0) << gate::HeldBytes() << " bytes leaked";
    }
  }
}

TEST(AllocationSweep, RowsThatNeverComeAreNeverReserved) {
  // 20000 x 15000 RGB under a raised limit, with almost no image data:
  // the reader may only take memory for rows that arrive.
  const std::string path = ScratchDir("allocation_rows") + "/promise.png";
  std::vector<std::uint8_t> bytes = fixtures::Signature();
  fixtures::PutChunk(bytes, "IHDR", fixtures::Ihdr(20000, 15000, 8, PNG_COLOR_TYPE_RGB));
  fixtures::PutChunk(bytes, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  fixtures::PutChunk(bytes, "IEND", {});
  ASSERT_TRUE(fixtures::WriteBytes(path, bytes));
  ScopedEnvironment limit("IMAGESTITCHING_MAX_PIXELS", "400000000");
  testing::internal::CaptureStderr();
  BitmapData* bitmap = nullptr;
  gate::Arm(gate::kCount);
  EXPECT_FALSE(FromPNG(path, &bitmap));
  gate::Disarm();
  testing::internal::GetCapturedStderr();
  EXPECT_LT(gate::LargestRequest(), 4u << 20) << "asked for " << gate::LargestRequest() << " bytes at once";
  EXPECT_EQ(gate::HeldBlocks(), 0);
}

}  // namespace
