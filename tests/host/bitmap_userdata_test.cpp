/*
 * Checks how a bitmap reaches Lua: as a userdata holding just its pointer, with the metatable
 * taken from the registry entry LBitmapData when there is one.
 */
#include "host/bitmap_userdata.h"

#include <gtest/gtest.h>

#include "image/bitmap_data.h"
#include "tests/host/lua_fixture.h"

namespace {

TEST(PushBitmapTest, NoBitmapPushesNothing) {
  LuaHost host;
  EXPECT_EQ(PushBitmap(host.L(), nullptr), nullptr);
  EXPECT_EQ(lua_gettop(host.L()), 0);
}

TEST(PushBitmapTest, UserdataHoldsThePointerAndTheRegistryMetatable) {
  LuaHost host;
  BitmapData* bitmap = AllocBitmapData();
  ASSERT_NE(bitmap, nullptr);
  // Fills slot 1, so a top of 2 after the push shows that exactly one value was added.
  lua_pushstring(host.L(), "below");
  void* userdata = PushBitmap(host.L(), bitmap);
  ASSERT_NE(userdata, nullptr);
  ASSERT_EQ(lua_gettop(host.L()), 2);
  EXPECT_EQ(lua_type(host.L(), -1), LUA_TUSERDATA);
  EXPECT_EQ(lua_touserdata(host.L(), -1), userdata);
  EXPECT_EQ(lua_objlen(host.L(), -1), sizeof(BitmapData*));
  EXPECT_EQ(*static_cast<BitmapData**>(userdata), bitmap);
  ASSERT_TRUE(lua_getmetatable(host.L(), -1));
  lua_getfield(host.L(), LUA_REGISTRYINDEX, "LBitmapData");
  // The metatable is now at -2 and the registry entry at -1; raw equality demands the same table,
  // not an equal-looking one.
  EXPECT_TRUE(lua_rawequal(host.L(), -1, -2));
  FreeBitmapData(bitmap, true);
}

TEST(PushBitmapTest, MissingRegistryEntryLeavesNoMetatable) {
  LuaHost host;
  lua_pushnil(host.L());
  // Assigning nil removes the key and pops the nil, so the stack is empty again before the push.
  lua_setfield(host.L(), LUA_REGISTRYINDEX, "LBitmapData");
  BitmapData* bitmap = AllocBitmapData();
  ASSERT_NE(bitmap, nullptr);
  ASSERT_NE(PushBitmap(host.L(), bitmap), nullptr);
  EXPECT_EQ(lua_gettop(host.L()), 1);
  EXPECT_FALSE(lua_getmetatable(host.L(), -1));
  FreeBitmapData(bitmap, true);
}

}  // namespace
