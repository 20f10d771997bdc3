// A Lua state set up like the host engine's: standard libraries, a global
// CallBack that collects every text it receives, and an "LBitmapData"
// table in the registry.
#pragma once

#include <lua.hpp>

#include <string>
#include <vector>

class LuaHost {
 public:
  // With an allocator, the state takes every block from it.
  explicit LuaHost(bool defineCallBack = true, lua_Alloc allocate = nullptr)
      : L_(allocate ? lua_newstate(allocate, nullptr) : luaL_newstate()) {
    luaL_openlibs(L_);
    if (defineCallBack) Run("received = {} function CallBack(text) received[#received + 1] = text end");
    lua_newtable(L_);
    lua_setfield(L_, LUA_REGISTRYINDEX, "LBitmapData");
  }
  ~LuaHost() { lua_close(L_); }
  LuaHost(const LuaHost&) = delete;
  LuaHost& operator=(const LuaHost&) = delete;

  lua_State* L() const { return L_; }

  // Runs a chunk; returns the error message, or "" on success.
  std::string Run(const std::string& chunk) {
    std::string error;
    if (luaL_dostring(L_, chunk.c_str()) != 0) {
      error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?";
      lua_pop(L_, 1);
    }
    return error;
  }

  // The texts CallBack has received so far.
  std::vector<std::string> Received() {
    std::vector<std::string> texts;
    lua_getglobal(L_, "received");
    if (lua_istable(L_, -1)) {
      const int n = static_cast<int>(lua_objlen(L_, -1));
      for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L_, -1, i);
        texts.emplace_back(lua_tostring(L_, -1));
        lua_pop(L_, 1);
      }
    }
    lua_pop(L_, 1);
    return texts;
  }

  void ClearReceived() { Run("received = {}"); }

 private:
  lua_State* L_;
};
