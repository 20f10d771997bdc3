# The plug-in loaded by the stock Lua interpreter.

# Writes crops of a textured scene as PNG files, for tests that drive the
# plug-in or the stand-alone host from outside.
if(NOT TARGET is_fixture_png)
  add_executable(is_fixture_png ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture_png.cpp)
  target_link_libraries(is_fixture_png PRIVATE is_test_support)
endif()

is_lua_test(boundary lua/boundary_test.lua $<TARGET_FILE:is_fixture_png>)
# Bad inputs, through the stock interpreter and, when it is built, stitch.
if(TARGET stitch)
  is_lua_test(bad_inputs lua/bad_inputs_test.lua $<TARGET_FILE:is_bad_pngs> $<TARGET_FILE:stitch>)
else()
  is_lua_test(bad_inputs lua/bad_inputs_test.lua $<TARGET_FILE:is_bad_pngs>)
endif()

# The plug-in's dynamic symbol table holds exactly one symbol of ours (the
# Windows DLL's exports and imports: tests/windows/).
if(NOT WIN32)
  add_test(NAME lua.plugin_exports_one_symbol
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lua/check_exports.sh $<TARGET_FILE:imagestitching>)
  set_tests_properties(lua.plugin_exports_one_symbol PROPERTIES LABELS process)
endif()
