// The Lua side of the stand-alone host, written like the engine the plug-in
// was made for: a Lua 5.1 state with the standard libraries, a global
// CallBack that shows progress and statuses, and the bitmap type
// "LBitmapData" in the registry, whose values release their bitmap when
// collected; and, of stitch's own, a global ListFolder(folder) that lists a
// folder's files the same way on every system.
#pragma once

#include <string>

struct BitmapData;
struct lua_State;

// A new state with everything above; nullptr when Lua cannot start.
lua_State* CreateHostState();

// The last status text CallBack received (anything but a progress report);
// "" before the first.
std::string LastStatus();
void ClearLastStatus();

// The compression level of bitmap:SavePng(path) without a level of its
// own (0 none ... 9 smallest file).
void SetDefaultPngCompression(int level);

// The LBitmapData bitmap at a stack index, or nullptr when the value is no
// live LBitmapData.
BitmapData* ToBitmap(lua_State* L, int index);

// libimagestitching.so (imagestitching.dll) in the folder of this program.
std::string DefaultPluginPath();
// Loads the plug-in and calls its register_in_engine with L, which defines
// the global ImageStitching. On failure returns nullptr and says why.
void* LoadPlugin(lua_State* L, const std::string& path, std::string* error);
// Unloads it again; call after the state is closed.
void UnloadPlugin(void* plugin);
