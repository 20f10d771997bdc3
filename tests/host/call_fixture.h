// What the tests of one ImageStitching call share: a private temporary
// folder, small overlapping pictures that stitch in a fraction of a
// second, and one call through the Lua boundary with everything it left.
#pragma once

#include <lua.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/lua_image_stitching.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

// Three overlapping 100 x 80 crops of one textured scene, in call order
// (the last is source 0), at 300, 200 and 150 dpi. They stitch in a few
// hundredths of a second.
inline std::vector<std::string> WriteThreeCrops(const std::string& dir) {
  const RgbImage scene = TexturedImage(240, 80, 5);
  std::vector<std::string> paths;
  const int xs[] = {0, 60, 120};
  const int dpis[] = {300, 200, 150};
  for (int i = 0; i < 3; ++i) {
    paths.push_back(dir + "/crop" + std::to_string(i) + ".png");
    WriteRgbPng(paths.back(), Crop(scene, xs[i], 0, 100, 80), dpis[i]);
  }
  return paths;
}

// Pushes ImageStitching and its path arguments (and the flag when asked,
// and the options table that the Lua expression `options` gives, when not
// empty) and calls it in protected mode; returns lua_pcall's result. The
// call's results stay on the stack above `below` values.
inline int CallImageStitching(lua_State* L, const std::vector<std::string>& paths,
                              bool withFlag = false, bool flag = false,
                              const std::string& options = "") {
  lua_pushcfunction(L, &LuaImageStitching);
  for (const std::string& path : paths) lua_pushlstring(L, path.data(), path.size());
  if (withFlag) lua_pushboolean(L, flag);
  const bool withOptions = !options.empty();
  if (withOptions) {
    if (luaL_loadstring(L, ("return " + options).c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
      return -1;
  }
  return lua_pcall(L, static_cast<int>(paths.size()) + (withFlag ? 1 : 0) + (withOptions ? 1 : 0),
                   LUA_MULTRET, 0);
}
