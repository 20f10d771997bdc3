# The 32-bit x86 arithmetic rule, checked with the MinGW cross compiler when
# it is installed (scripts/setup.sh installs it): x87 arithmetic is refused
# by the configuration and by the platform header, and a toolchain file
# that leaves the processor unset still gets SSE2. The Windows build itself
# is built and tested by scripts/test-windows.sh.
find_program(IS_MINGW32_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
if(IS_MINGW32_CXX)
  add_test(NAME platform.windows_x87_refused
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/platform/x87_refused_test.sh
                   ${PROJECT_SOURCE_DIR} ${IS_MINGW32_CXX} ${CMAKE_CURRENT_BINARY_DIR}/x87_refused)
  set_tests_properties(platform.windows_x87_refused PROPERTIES TIMEOUT 300 LABELS windows)
endif()
