#include "host/lua_image_stitching.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <lua.hpp>

#include "host/bitmap_userdata.h"
#include "host/call_options.h"
#include "host/status_channel.h"
#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "pipeline/plugin_protocol.h"
#include "pipeline/stitch_job.h"
#include "platform/platform.h"

namespace {

// The message name of every status and progress text of the call.
constexpr const char* kName = kMessageName;

// What the job's reports use: the calling thread's Lua state, the
// process's reporter (its memory carries over between calls) and the
// call's own notice record.
struct ProgressContext {
  lua_State* L;
  ProgressReporter* reporter;
  CancelNotice notice;
};

bool ReportJobProgress(void* context, int percent) {
  ProgressContext* progress = static_cast<ProgressContext*>(context);
  return ReportProgress(progress->reporter, progress->L, kName, percent, &progress->notice);
}

// Why the job's mosaic did not all reach the temporary file, "" when it
// did. The failed write's error is gone by now; the file is lost anyway,
// so a block more is written to it, which fails the same way while the
// cause lasts (a full disk, most often) and gives the system's reason.
std::string WriteFailure(std::FILE* stream) {
  if (!std::ferror(stream)) return "";
  static const char kProbe[64 * 1024] = {};
  std::clearerr(stream);
  errno = 0;
  if ((std::fwrite(kProbe, 1, sizeof kProbe, stream) != sizeof kProbe || std::fflush(stream) != 0) &&
      errno != 0)
    return std::strerror(errno);
  return "the data did not reach the file";
}

// The part of the call that owns C++ objects (the SourceList, the
// temporary file). The stack slots first..top hold two or more sources,
// already converted to strings, top being source 0; they stay on the
// stack. Sends every FAIL status itself and returns the mosaic read back,
// or nullptr. Lua calls that could raise a Lua error stay outside this
// frame: the status channel only uses protected calls.
//
// One job at a time in the process: a call from another thread waits here
// in job->lock() for the running one, which holds the lock up to its last
// word on every path: the drained event and the FAIL status here, the OK
// status in the caller, which owns the lock. Released before the OK, the
// next call's first reports could come before it.
BitmapData* StitchSources(lua_State* L, int first, int top, const JobOptions& options,
                          std::unique_lock<std::recursive_mutex>* job) {
  // Held open from creation to the end of the call and written, rewound
  // and read through what creation returned; closing it takes it away and
  // needs no memory, so no exit can leave it behind.
  TemporaryFile temp = {nullptr};
  try {
    job->lock();
    SourceList sources;
    for (int index = top; index >= first; --index) sources.emplace_back(lua_tostring(L, index));

    std::string folder, reason;
    if (!CreateTemporaryFile(&temp, &folder, &reason)) {
      std::fprintf(stderr, "Error: can't create a temporary file in ' %s ': %s\n", folder.c_str(),
                   reason.c_str());
      DrainCancelRequest();
      ReportFail(L, kName);
      return nullptr;
    }

    ProgressContext context = {L, JobProgressReporter(), CancelNotice()};
    JobProgress progress = {&ReportJobProgress, &context};
    // Nothing but this call reads the file, and only once: the fastest
    // lossless settings.
    const JobOutput output = {temp.stream, FastestPngWriteOptions()};
    const JobResult result = StitchJob(progress, output, sources, options);

    if (result == JobResult::NoMatchingImages) {
      std::fprintf(stderr, "%s\n", kNoMatchMarker);
      std::fflush(stderr);
    }
    // A job cancelled at its last report has already written the file;
    // closing it removes it all the same.
    BitmapData* mosaic = nullptr;
    // The job fails when its mosaic cannot be written, after libpng's line.
    const std::string unwritten = WriteFailure(temp.stream);
    if (!unwritten.empty()) {
      // A full temporary folder, say: named, with the system's reason,
      // rather than read back cut short.
      std::fprintf(stderr, "Error: can't write the temporary file in ' %s ': %s\n", folder.c_str(),
                   unwritten.c_str());
    } else if (result == JobResult::Success && std::fseek(temp.stream, 0, SEEK_SET) == 0) {
      // The plug-in wrote this picture itself from a canvas it held, into
      // a file no other process can open: no pixel limit, and its
      // checksums are not checked again.
      FromPNG(temp.stream, &mosaic, kNoPixelLimit, false);
    }
    CloseTemporaryFile(&temp);
    // A cancellation that came at or after the job's last report is not
    // left for the next call.
    DrainCancelRequest();
    if (!mosaic) ReportFail(L, kName);
    return mosaic;
  } catch (const std::bad_alloc&) {
    // Exhausted heap while copying the sources or the folder's name: the
    // same line as a job that runs out of memory.
    std::fputs(kMemoryErrorLine, stderr);
  } catch (...) {
    // Nothing else is thrown; whatever it were, it may not cross the Lua
    // boundary.
  }
  CloseTemporaryFile(&temp);
  DrainCancelRequest();
  ReportFail(L, kName);
  return nullptr;
}

// What the call asks of the job: the auto-crop flag and the fields of the
// options table.
JobOptions JobOptionsOf(bool autoCrop, const CallOptions& call) {
  JobOptions options;
  options.autoCrop = autoCrop;
  options.crop = call.crop;
  options.exposure = call.exposure;
  options.wideToneBand = call.exposure;
  options.refine = call.refine;
  return options;
}

}  // namespace

int LuaImageStitching(lua_State* L) {
  int top = lua_gettop(L);

  // Only the very last argument can be the options table.
  CallOptions options;
  if (top > 0 && lua_type(L, top) == LUA_TTABLE) {
    if (!ReadCallOptions(L, top, &options)) {
      ReportFailReason(L, kName, kBadOptionsReason);
      return 0;
    }
    lua_pop(L, 1);
    --top;
  }

  // Then only the last argument can be the auto-crop flag.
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

  if (top - first + 1 < 2) {
    lua_settop(L, first - 1);
    ReportFailReason(L, kName, kNoSourcesReason);
    return 0;
  }

  // The result's userdata and the metatable go on the stack now, while
  // nothing is owned: creating them after the job could raise Lua's
  // out-of-memory error past the mosaic. Dropped unused, the empty
  // userdata releases nothing.
  PushBitmapSlot(L);
  // Taken by StitchSources and held to the OK status below; nothing in
  // between raises a Lua error past it.
  std::unique_lock<std::recursive_mutex> job(JobLock(), std::defer_lock);
  BitmapData* mosaic = StitchSources(L, first, top, JobOptionsOf(autoCrop, options), &job);
  if (!mosaic) {
    lua_settop(L, first - 1);
    return 0;
  }

  // The userdata takes the bitmap and goes where the arguments were, before
  // the status is sent; sending leaves the stack as it was, so the userdata
  // is the value returned.
  FillBitmapSlot(L, mosaic);
  lua_replace(L, first);
  lua_settop(L, first);
  ReportOk(L, kName);
  return 1;
}
