# Cross-compiles the Win32 platform layer when the 32-bit MinGW compiler is
# installed (scripts/setup.sh installs it).
find_program(IS_MINGW32_CXX NAMES i686-w64-mingw32-g++)
if(IS_MINGW32_CXX)
  add_test(NAME platform.windows_cross_compile
           COMMAND ${CMAKE_COMMAND} -E env CXX_WIN32=${IS_MINGW32_CXX}
                   bash ${PROJECT_SOURCE_DIR}/scripts/check-windows.sh)
  set_tests_properties(platform.windows_cross_compile PROPERTIES TIMEOUT 300 LABELS windows)
endif()
