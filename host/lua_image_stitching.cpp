#include "host/lua_image_stitching.h"

#include <cstdio>
#include <string>

#include <lua.hpp>

#include "host/bitmap_userdata.h"
#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "pipeline/plugin_protocol.h"
#include "pipeline/stitch_job.h"
#include "platform/platform.h"

namespace {

// The message name of every status and progress text of the call.
constexpr const char* kName = kMessageName;

struct ProgressContext {
  lua_State* L;
  ProgressReporter* reporter;
};

bool ReportJobProgress(void* context, int percent) {
  ProgressContext* progress = static_cast<ProgressContext*>(context);
  return ReportProgress(progress->reporter, progress->L, kName, percent);
}

void RemoveQuietly(const std::u16string& path) {
  try {
    RemoveFile(path);
  } catch (...) {
    // Nothing more can be done; the call still reports its failure.
  }
}

// The part of the call that owns C++ objects (the SourceList, the temporary
// name, its UTF-8 copies). The stack slots first..top hold the sources,
// already converted to strings, top being source 0; they are popped here.
// Sends every FAIL status itself and returns the mosaic read back, or
// nullptr. Lua calls that could raise a Lua error stay outside this frame:
// the status channel only uses protected calls.
BitmapData* StitchSources(lua_State* L, int first, int top, bool autoCrop) {
  std::u16string tempName;
  bool haveTempFile = false;
  try {
    SourceList sources;
    for (int index = top; index >= first; --index) sources.emplace_back(lua_tostring(L, index));
    lua_settop(L, first - 1);

    if (sources.size() < 2) {
      ReportFailReason(L, kName, kNoSourcesReason);
      return nullptr;
    }

    // The platform creates the file itself, exclusively and owner-only, so
    // no other process can claim the name; the job overwrites it.
    if (!CreateTemporaryFile(&tempName)) {
      ReportFail(L, kName);
      return nullptr;
    }
    haveTempFile = true;

    ProgressContext context = {L, JobProgressReporter()};
    JobProgress progress = {&ReportJobProgress, &context};
    JobResult result;
    {
      const std::string outputPath = WideToUtf8(tempName);
      result = StitchJob(progress, outputPath, sources, autoCrop);
    }

    if (result == JobResult::NoMatchingImages) {
      std::fprintf(stderr, "%s\n", kNoMatchMarker);
      std::fflush(stderr);
    }
    if (result != JobResult::Success) {
      // A job cancelled at its last report has already written the file.
      haveTempFile = false;
      RemoveQuietly(tempName);
      ReportFail(L, kName);
      return nullptr;
    }

    BitmapData* mosaic = nullptr;
    const bool read = FromPNG(WideToUtf8(tempName), &mosaic);
    haveTempFile = false;
    RemoveQuietly(tempName);
    if (!read) {
      if (mosaic) FreeBitmapData(mosaic, true);
      ReportFail(L, kName);
      return nullptr;
    }
    return mosaic;
  } catch (...) {
    // Exhausted heap while copying the sources or the names, or anything
    // else: nothing may cross the Lua boundary.
    if (lua_gettop(L) >= first) lua_settop(L, first - 1);
    if (haveTempFile) RemoveQuietly(tempName);
    ReportFail(L, kName);
    return nullptr;
  }
}

}  // namespace

int LuaImageStitching(lua_State* L) {
  int top = lua_gettop(L);

  // Only the last argument can be the auto-crop flag.
  bool autoCrop = false;
  if (top > 0 && lua_type(L, top) == LUA_TBOOLEAN) {
    autoCrop = lua_toboolean(L, top) != 0;
    lua_pop(L, 1);
    --top;
  }

  // Sources are the strings and numbers from the top down to the first value
  // that is neither; numbers take their text form. The conversion happens
  // here, before any C++ object exists, because it can raise a Lua error
  // (out of memory) that would jump over destructors.
  int first = top + 1;
  while (first > 1 && lua_isstring(L, first - 1)) {
    --first;
    lua_tolstring(L, first, nullptr);
  }

  BitmapData* mosaic = StitchSources(L, first, top, autoCrop);
  if (!mosaic) return 0;

  // The userdata goes on the stack before the status is sent; sending leaves
  // the stack as it was, so the userdata is the value returned.
  PushBitmap(L, mosaic);
  ReportOk(L, kName);
  return 1;
}
