#include "tools/stitch/lua_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "pipeline/plugin_protocol.h"
#include "tools/stitch/formats/image_arguments.h"
#include "tools/stitch/formats/mosaic_files.h"
#include "tools/stitch/output_file.h"
#include "tools/stitch/progress_display.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

// Status texts fit the plug-in's buffers.
char gLastStatus[kStatusBufferSize] = "";
// The level of SavePng without one: stitch's --compression.
int gPngCompression = kDefaultCompression;

// True for "<name>:%<digits>", the plug-in's progress reports.
bool ParseProgress(const char* text, int* percent) {
  // The first mark counts, and nothing but digits may follow it: "x:%45" gives 45, while "x:%4a"
  // is no progress report and becomes a status.
  const char* mark = std::strstr(text, kProgressMark);
  if (!mark || mark[2] == '\0') return false;
  int value = 0;
  for (const char* p = mark + 2; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Stops growing at four digits so that a long number cannot overflow: "12345" ends as 1234.
    if (value < 1000) value = value * 10 + (*p - '0');
  }
  *percent = value;
  return true;
}

// CallBack(text): the plug-in's only way to talk to the host.
int HostCallBack(lua_State* L) {
  // Numbers are converted to text here; other values that are not strings give null and are
  // ignored.
  const char* text = lua_tostring(L, 1);
  if (!text) return 0;
  int percent = 0;
  if (ParseProgress(text, &percent)) {
    ShowProgress(percent);
  } else {
    // The kept copy is cut to the buffer size, while the display gets the full text.
    std::snprintf(gLastStatus, sizeof gLastStatus, "%s", text);
    ShowStatus(text);
  }
  return 0;
}

// Raises a Lua error when the first argument is not a bitmap value. The slot it returns may still
// hold null after a release.
BitmapData** CheckSlot(lua_State* L) {
  return static_cast<BitmapData**>(luaL_checkudata(L, 1, kBitmapTypeName));
}

BitmapData* CheckBitmap(lua_State* L) {
  BitmapData** slot = CheckSlot(L);
  // luaL_error does not return, so callers can use the result without a null test.
  if (!*slot) luaL_error(L, "the bitmap has been released");
  return *slot;
}

int BitmapWidth(lua_State* L) {
  lua_pushnumber(L, CheckBitmap(L)->width);
  return 1;
}

int BitmapHeight(lua_State* L) {
  lua_pushnumber(L, CheckBitmap(L)->height);
  return 1;
}

int BitmapStride(lua_State* L) {
  lua_pushnumber(L, CheckBitmap(L)->stride);
  return 1;
}

int BitmapColorMode(lua_State* L) {
  lua_pushnumber(L, CheckBitmap(L)->colorMode);
  return 1;
}

int BitmapResolution(lua_State* L) {
  lua_pushnumber(L, CheckBitmap(L)->resolution);
  return 1;
}

// C++ work of SavePng, kept apart from the Lua calls that may raise errors:
// the file is replaced as stitch replaces its output, never truncated in
// place.
bool WritePng(const char* path, const BitmapData* bitmap, int level) {
  try {
    std::string problem;
    return WriteOutputFile(
               path,
               [&](std::FILE* stream, std::string*) { return WritePngAtLevel(stream, bitmap, level); },
               &problem) == OutputResult::kWritten;
  } catch (...) {
    return false;
  }
}

// bitmap:SavePng(path [, level]) -> true, or nil and a message. Levels as
// for --compression: 0 none, 1 fastest, 9 smallest.
int BitmapSavePng(lua_State* L) {
  // All argument checks come before the writing, since each of them may leave this function by a
  // Lua error.
  BitmapData* bitmap = CheckBitmap(L);
  const char* path = luaL_checkstring(L, 2);
  const int level = luaL_optint(L, 3, gPngCompression);
  luaL_argcheck(L, level >= 0 && level <= 9, 3, "compression level from 0 to 9 expected");
  if (WritePng(path, bitmap, level)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushfstring(L, "cannot write PNG file '%s'", path);
  return 2;
}

int BitmapToString(lua_State* L) {
  BitmapData** slot = CheckSlot(L);
  // Uses the slot rather than CheckBitmap, so that printing a released bitmap gives a text and not
  // an error.
  if (*slot) {
    // The %d of lua_pushfstring reads an int, hence the casts.
    lua_pushfstring(L, "LBitmapData (%d x %d)", static_cast<int>((*slot)->width),
                    static_cast<int>((*slot)->height));
  } else {
    lua_pushliteral(L, "LBitmapData (released)");
  }
  return 1;
}

// The bitmap came from global memory; the matching release frees record
// and pixels.
int BitmapCollect(lua_State* L) {
  BitmapData** slot = static_cast<BitmapData**>(lua_touserdata(L, 1));
  if (slot && *slot) {
    // Clearing the slot after the release makes a second call harmless and lets CheckBitmap notice
    // later use.
    FreeBitmapData(*slot, true);
    *slot = nullptr;
  }
  return 0;
}

// C++ work of ListFolder, kept apart from the Lua calls that may raise
// errors: "" and the names, or the reason.
std::string FolderFiles(const char* folder, std::vector<std::string>* names) {
  try {
    std::vector<FolderEntry> entries;
    const std::string problem = ReadFolder(folder, &entries);
    if (!problem.empty()) return problem;
    for (const FolderEntry& entry : entries)
      if (entry.regularFile) names->push_back(entry.name);
    return "";
  } catch (...) {
    return "not enough memory";
  }
}

// ListFolder(folder) -> the names of the folder's files (links to files
// included, subfolders and names that start with a dot left out) in natural
// order, as UTF-8 on every system; or nil and a message. Scripts list
// folders with it the same way on Linux and Windows.
int HostListFolder(lua_State* L) {
  const char* folder = luaL_checkstring(L, 1);
  std::vector<std::string> names;
  const std::string problem = FolderFiles(folder, &names);
  if (!problem.empty()) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", folder, problem.c_str());
    return 2;
  }
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    lua_pushlstring(L, names[i].data(), names[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

const luaL_Reg kBitmapMethods[] = {
    {"Width", BitmapWidth},           {"Height", BitmapHeight},   {"Stride", BitmapStride},
    {"ColorMode", BitmapColorMode},   {"Resolution", BitmapResolution},
    {"SavePng", BitmapSavePng},       {nullptr, nullptr},
};

// Runs in protected mode: everything here may raise a Lua memory error.
int SetUpState(lua_State* L) {
  luaL_openlibs(L);
  lua_pushcfunction(L, HostCallBack);
  lua_setglobal(L, kCallBackName);
  lua_pushcfunction(L, HostListFolder);
  lua_setglobal(L, "ListFolder");

  luaL_newmetatable(L, kBitmapTypeName);
  lua_pushcfunction(L, BitmapCollect);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, BitmapToString);
  lua_setfield(L, -2, "__tostring");
  lua_newtable(L);
  luaL_register(L, nullptr, kBitmapMethods);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  return 0;
}

}  // namespace

lua_State* CreateHostState() {
  lua_State* L = luaL_newstate();
  if (!L) return nullptr;
  // A failure during the setup comes back as a status here; without the protected call Lua would
  // end the process.
  if (lua_cpcall(L, SetUpState, nullptr) != 0) {
    lua_close(L);
    return nullptr;
  }
  return L;
}

std::string LastStatus() { return gLastStatus; }

void SetDefaultPngCompression(int level) { gPngCompression = level; }

void ClearLastStatus() { gLastStatus[0] = '\0'; }

BitmapData* ToBitmap(lua_State* L, int index) {
  void* slot = lua_touserdata(L, index);
  // When there is no metatable nothing has been pushed, so this return leaves the stack as it was.
  if (!slot || !lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, kBitmapTypeName);
  // Compares the value's metatable with the registered one by identity, then pops both. The cast
  // below is valid only after this match.
  const bool isBitmap = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return isBitmap ? *static_cast<BitmapData**>(slot) : nullptr;
}

#ifdef _WIN32

std::string DefaultPluginPath() {
  // The folder of this program, however long its path.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) {
      path.clear();
      break;
    }
    // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // ...) until the path fits.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  // Keeps the trailing separator; without a folder only the bare file name remains.
  path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  path += L"imagestitching.dll";
  return WideToUtf8(reinterpret_cast<const char16_t*>(path.c_str()));
}

void* LoadPlugin(lua_State* L, const std::string& path, std::string* error) {
  const std::u16string wide = Utf8ToWide(path);
  HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  if (!module) {
    *error = "cannot load the library (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // The plug-in exports a plain C function of the Lua C-function type.
  auto registerInEngine =
      reinterpret_cast<lua_CFunction>(reinterpret_cast<void*>(GetProcAddress(module, "register_in_engine")));
  if (!registerInEngine) {
    // Each failure from here on releases the module, so a null result leaves nothing loaded.
    FreeLibrary(module);
    *error = "the library has no register_in_engine";
    return nullptr;
  }
  if (lua_cpcall(L, registerInEngine, nullptr) != 0) {
    *error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "register_in_engine failed";
    // The message is copied into *error before this pop, after which Lua may free the string.
    lua_pop(L, 1);
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

// Closing the state can still run plug-in code, such as finalizers, so the library must outlive
// it. Null is accepted.
void UnloadPlugin(void* plugin) {
  if (plugin) FreeLibrary(static_cast<HMODULE>(plugin));
}

#else

std::string DefaultPluginPath() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string dir;
  if (n > 0) {
    dir.assign(path, static_cast<std::size_t>(n));
    const std::size_t slash = dir.rfind('/');
    // Keeps the slash: "/opt/app/bin/stitch" gives "/opt/app/bin/".
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  }
  // Beside the program in the build tree; where the installation puts it
  // otherwise, relative to the program, so an installed tree can move.
  const std::string beside = dir + "libimagestitching.so";
#ifdef IS_PLUGIN_DIR_FROM_BIN
  // The installed place is tried only when no file lies beside the program. If both are absent,
  // the path beside it is returned and LoadPlugin reports the failure.
  if (!dir.empty() && access(beside.c_str(), F_OK) != 0) {
    const std::string installed = dir + IS_PLUGIN_DIR_FROM_BIN "/libimagestitching.so";
    if (access(installed.c_str(), F_OK) == 0) return installed;
  }
#endif
  return beside;
}

void* LoadPlugin(lua_State* L, const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the middle of
  // a job.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror forgets its message once read, so it is called a single time.
    const char* why = dlerror();
    *error = why ? why : "cannot load the library";
    return nullptr;
  }
  // The plug-in exports a plain C function of the Lua C-function type.
  void* symbol = dlsym(library, "register_in_engine");
  if (!symbol) {
    dlclose(library);
    *error = "the library has no register_in_engine";
    return nullptr;
  }
  lua_CFunction registerInEngine = nullptr;
  static_assert(sizeof registerInEngine == sizeof symbol, "function and data pointers differ");
  // Copies the pointer's bytes because standard C++ does not guarantee a cast from a data pointer
  // to a function pointer.
  std::memcpy(&registerInEngine, &symbol, sizeof symbol);
  // The protected call turns an error raised while registering into a status. The message must be
  // copied before the pop and before the library is closed.
  if (lua_cpcall(L, registerInEngine, nullptr) != 0) {
    *error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "register_in_engine failed";
    lua_pop(L, 1);
    dlclose(library);
    return nullptr;
  }
  return library;
}

void UnloadPlugin(void* plugin) {
  if (plugin) dlclose(plugin);
}

#endif
