// A small host of the Windows DLL, written as the engine uses it: it loads
// imagestitching.dll with LoadLibrary, calls register_in_engine with its
// Lua state and cancels jobs through a real named kernel event,
// "QUILTHUB_CANCELED_EVENT_<pid>", created by the host and set from
// another thread of the host (never from the thread running the job):
//
//   - before the job: the first progress report stops it and nothing is
//     sent but the failure;
//   - inside CallBack, at the first progress text: the next report stops
//     the job;
//   - at the last report, after the mosaic file was written: the job still
//     fails and the file is gone.
//
// After each cancellation the event is clear again and a plain call in the
// same state succeeds; no case leaves a file in the temporary folder, whose
// name is outside the ANSI code page.
//
//   cancel_host PLUGIN SCRATCH_DIR
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tests/host/host_event.h"
#include "tests/support/test_images.h"

namespace {

// Sets the event on the host's own thread when asked, and says when done.
class Signaller {
 public:
  explicit Signaller(HANDLE event) : event_(event), thread_([this] { Loop(); }) {}
  ~Signaller() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Returns once the other thread has set the event.
  void SignalAndWait() {
    std::unique_lock<std::mutex> guard(lock_);
    requested_ = true;
    wake_.notify_all();
    wake_.wait(guard, [this] { return !requested_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return requested_ || quit_; });
      if (quit_) return;
      SetEvent(event_);
      requested_ = false;
      wake_.notify_all();
    }
  }

  HANDLE event_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool quit_ = false;
  std::thread thread_;
};

Signaller* gSignaller = nullptr;
std::vector<std::string> gTexts;
std::string gSignalAt;  // CallBack text at which the event is set; "" none

int HostCallBack(lua_State* L) {
  const char* text = lua_tostring(L, 1);
  gTexts.emplace_back(text ? text : "");
  if (!gSignalAt.empty() && gTexts.back() == gSignalAt) gSignaller->SignalAndWait();
  return 0;
}

// Collection releases the bitmap as the engine does, with the global-memory
// release.
int CollectBitmap(lua_State* L) {
  BitmapData** slot = static_cast<BitmapData**>(lua_touserdata(L, 1));
  if (slot && *slot) FreeBitmapData(*slot, true);
  return 0;
}

int failures = 0;
int passes = 0;

void Check(bool ok, const std::string& what) {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : "|") + text;
  return all;
}

// ImageStitching(first, second, true); the number of results, popped.
int CallStitching(lua_State* L, const std::string& first, const std::string& second) {
  gTexts.clear();
  const int base = lua_gettop(L);
  lua_getglobal(L, "ImageStitching");
  lua_pushstring(L, first.c_str());
  lua_pushstring(L, second.c_str());
  lua_pushboolean(L, 1);
  if (lua_pcall(L, 3, LUA_MULTRET, 0) != 0) {
    Check(false, std::string("ImageStitching raised ") + lua_tostring(L, -1));
    lua_settop(L, base);
    return -1;
  }
  const int results = lua_gettop(L) - base;
  lua_settop(L, base);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return results;
}

bool EventIsClear(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_TIMEOUT; }

bool FolderIsEmpty(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_empty(folder, error) && !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cancel_host PLUGIN SCRATCH_DIR\n");
    return 2;
  }
  const std::string plugin = argv[1];
  const std::filesystem::path scratch = std::filesystem::u8path(argv[2]);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  // A temporary folder whose name the ANSI code page cannot hold.
  const std::filesystem::path temp = scratch / std::filesystem::u8path("temp-\xC3\xA4\xC3\xB8\xE6\x97\xA5\xF0\x9F\x93\xB7");
  std::filesystem::create_directories(temp, ignored);
  // The plug-in's temporary files go to the folder GetTempPathW names.
  SetEnvironmentVariableW(L"TMP", temp.wstring().c_str());
  SetEnvironmentVariableW(L"TEMP", temp.wstring().c_str());

  // Two overlapping crops of one picture.
  const RgbImage scene = TexturedImage(560, 320, 5);
  const std::string left = (scratch / "left.png").u8string();
  const std::string right = (scratch / "right.png").u8string();
  if (!WriteRgbPng(left, Crop(scene, 0, 0, 340, 320), 300) ||
      !WriteRgbPng(right, Crop(scene, 220, 0, 340, 320), 300)) {
    std::fprintf(stderr, "cannot write the pictures\n");
    return 2;
  }

  const std::string name = CancelEventName();
  const char* eventName = name.c_str();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName);
  if (!event) {
    std::fprintf(stderr, "cannot create %s\n", eventName);
    return 2;
  }
  Signaller signaller(event);
  gSignaller = &signaller;

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, HostCallBack);
  lua_setglobal(L, "CallBack");
  luaL_newmetatable(L, "LBitmapData");
  lua_pushcfunction(L, CollectBitmap);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);

  const std::u16string widePlugin = Utf8ToWide(plugin);
  HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(widePlugin.c_str()));
  if (!module) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", plugin.c_str(), GetLastError());
    return 2;
  }
  lua_CFunction registerInEngine = reinterpret_cast<lua_CFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "register_in_engine")));
  if (!registerInEngine || lua_cpcall(L, registerInEngine, nullptr) != 0) {
    std::fprintf(stderr, "register_in_engine failed\n");
    return 2;
  }

  // A plain call first: the progress texts every case is measured against.
  Check(CallStitching(L, left, right) == 1, "a plain call returns the mosaic");
  const std::vector<std::string> plain = gTexts;
  Check(plain.size() >= 3 && plain.back() == "ImageStitching:OK" &&
            plain[plain.size() - 2] == "ImageStitching:%100",
        "a plain call reports progress up to 100 and OK: " + Join(plain));
  if (failures > 0) return 1;
  const std::string firstReport = plain.front();
  const std::string lastBeforeEnd = plain[plain.size() - 3];
  // Only composition reports lie above 75; a registration report of 75
  // could be followed by a silent repeat of 75 that would poll first.
  Check(std::atoi(lastBeforeEnd.c_str() + 16) > 75,
        "the report before the last comes from the composition: " + lastBeforeEnd);

  struct Case {
    const char* name;
    bool before;            // set before the call
    std::string signalAt;   // or set when CallBack receives this text
    std::vector<std::string> texts;
  };
  std::vector<std::string> upToLast(plain.begin(), plain.end() - 2);
  upToLast.push_back("ImageStitching:FAIL");
  const Case cases[] = {
      {"before the job", true, "", {"ImageStitching:FAIL"}},
      {"inside CallBack", false, firstReport, {firstReport, "ImageStitching:FAIL"}},
      {"at the last report", false, lastBeforeEnd, upToLast},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (c.before) {
      // From the other thread, finished before the call starts.
      std::thread([event] { SetEvent(event); }).join();
    }
    gSignalAt = c.signalAt;
    const int results = CallStitching(L, left, right);
    gSignalAt.clear();
    Check(results == 0, name + ": no result, got " + std::to_string(results));
    Check(gTexts == c.texts, name + ": texts " + Join(gTexts) + ", expected " + Join(c.texts));
    Check(EventIsClear(event), name + ": the event is reset");
    Check(FolderIsEmpty(temp), name + ": no temporary file is left");
    Check(CallStitching(L, left, right) == 1 && gTexts.back() == "ImageStitching:OK",
          name + ": the next call succeeds: " + Join(gTexts));
  }

  lua_close(L);
  FreeLibrary(module);
  CloseHandle(event);
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
