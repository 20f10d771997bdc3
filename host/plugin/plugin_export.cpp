// The plug-in's one export, register_in_engine, which the host calls once
// per Lua state. The plug-in links no Lua library: its lua_* references
// resolve from the host process that loads it.
#include <cstdio>

#include <lua.hpp>

#include "host/lua_image_stitching.h"
#include "pipeline/plugin_protocol.h"

#ifdef _WIN32
#include <windows.h>
#define IS_PLUGIN_EXPORT __declspec(dllexport)
#else
#define IS_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" IS_PLUGIN_EXPORT int register_in_engine(lua_State* L) {
  lua_pushcclosure(L, &LuaImageStitching, 0);
  lua_setfield(L, LUA_GLOBALSINDEX, kStitchFunctionName);
  std::fputs("registered - ImageStitching plug-in\n", stdout);
  std::fflush(stdout);
  return 0;
}

#ifdef _WIN32
// The load hook only turns off the per-thread notifications. Unmangled, so
// the runtime's start-up code finds it by its plain name.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
