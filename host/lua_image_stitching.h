// The Lua function ImageStitching(path, path, ... [, autoCrop] [, options])
// and the plug-in's registration of it.
// Private to this folder and its tests.
#pragma once

struct lua_State;

// Collects the optional options table (the very last argument; see
// host/call_options.h), then the optional boolean before it (auto-crop) and
// then the path arguments from the top of the stack, so that source 0 is
// the last path;
// runs the stitching job into a temporary PNG file, reads it back and
// returns it as one LBitmapData value. Every failure returns no value; the
// outcome reaches the host through CallBack ("ImageStitching:OK",
// "ImageStitching:FAIL", "ImageStitching:FAIL - no sources",
// "ImageStitching:FAIL - bad options"). Never throws.
int LuaImageStitching(lua_State* L);
