# Cross-build for the plug-in's real target, 32-bit Windows, with Debian's
# MinGW-w64 compilers:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake ...
#
# The posix thread model is used because the win32 model of GCC 12 has no
# std::thread. The processor is named so that the 32-bit x86 arithmetic
# rule of the top-level CMakeLists.txt sees it; the build refuses a 32-bit
# x86 compiler without SSE2 arithmetic in any case. Libraries built for this
# target (Lua, libpng) are found under IS_WINDOWS_DEPS as well as under the
# compiler's own root. Programs built here run through Wine when it is
# installed (ctest, gtest discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(IS_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${IS_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${IS_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${IS_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${IS_MINGW_TRIPLET})
if(IS_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${IS_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(IS_WINE NAMES wine)
if(IS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IS_WINE})
endif()
