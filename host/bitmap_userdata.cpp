#include "host/bitmap_userdata.h"

#include <lua.hpp>

#include "image/bitmap_data.h"
#include "pipeline/plugin_protocol.h"

void* PushBitmap(lua_State* L, BitmapData* bitmap) {
  if (!bitmap) return nullptr;
  // The whole content is the pointer: 4 bytes on the 32-bit build.
  void* userdata = lua_newuserdata(L, sizeof(BitmapData*));
  *static_cast<BitmapData**>(userdata) = bitmap;
  lua_getfield(L, LUA_REGISTRYINDEX, kBitmapTypeName);
  lua_setmetatable(L, -2);
  return userdata;
}
