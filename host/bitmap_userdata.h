// Bitmaps handed to Lua scripts: a full userdata holding one BitmapData
// pointer, with the host's "LBitmapData" metatable from the registry.
#pragma once

struct BitmapData;
struct lua_State;

// Pushes the bitmap as a new LBitmapData userdata and returns it; with no
// bitmap pushes nothing and returns nullptr. From then on the bitmap
// belongs to the host's Lua values: the plug-in never touches it again. A
// registry without "LBitmapData" leaves the userdata without a metatable.
void* PushBitmap(lua_State* L, BitmapData* bitmap);
