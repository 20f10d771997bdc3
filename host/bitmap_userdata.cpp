/*
 * Wraps a bitmap pointer in a Lua userdata, storing the pointer only after the allocating calls
 * are done.
 */
#include "host/bitmap_userdata.h"

#include <lua.hpp>

#include "image/bitmap_data.h"
#include "pipeline/plugin_protocol.h"

void PushBitmapSlot(lua_State* L) {
  // The whole content is the pointer: 4 bytes on the 32-bit build.
  void* userdata = lua_newuserdata(L, sizeof(BitmapData*));
  *static_cast<BitmapData**>(userdata) = nullptr;
  // A missing entry pushes nil, which keeps the userdata at -2 for FillBitmapSlot and which
  // lua_setmetatable accepts.
  lua_getfield(L, LUA_REGISTRYINDEX, kBitmapTypeName);
}

void* FillBitmapSlot(lua_State* L, BitmapData* bitmap) {
  void* userdata = lua_touserdata(L, -2);
  *static_cast<BitmapData**>(userdata) = bitmap;
  lua_setmetatable(L, -2);
  return userdata;
}

void* PushBitmap(lua_State* L, BitmapData* bitmap) {
  if (!bitmap) return nullptr;
  PushBitmapSlot(L);
  return FillBitmapSlot(L, bitmap);
}
