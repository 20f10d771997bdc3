// Bitmaps handed to Lua scripts: a full userdata holding one BitmapData
// pointer, with the host's "LBitmapData" metatable from the registry.
// Private to this folder and its tests.
#pragma once

struct BitmapData;
struct lua_State;

// Pushes the bitmap as a new LBitmapData userdata and returns it; with no
// bitmap pushes nothing and returns nullptr. From then on the bitmap
// belongs to the host's Lua values: the plug-in never touches it again. A
// registry without "LBitmapData" leaves the userdata without a metatable.
void* PushBitmap(lua_State* L, BitmapData* bitmap);

// PushBitmap in two steps, for a caller that must not meet a Lua error
// once it owns the bitmap. PushBitmapSlot does everything that allocates:
// it pushes the new userdata (holding no bitmap yet, without a metatable,
// so dropping it releases nothing) and then the registry's metatable.
// FillBitmapSlot, with those two values on top of the stack, stores the
// bitmap and sets the metatable, which pops it: the userdata is left on
// top. It allocates nothing and cannot fail.
void PushBitmapSlot(lua_State* L);
void* FillBitmapSlot(lua_State* L, BitmapData* bitmap);
