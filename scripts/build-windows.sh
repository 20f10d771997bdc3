#!/usr/bin/env bash
# Cross-builds the plug-in for its real target, 32-bit Windows, with
# Debian's MinGW-w64 compilers:
#
#   scripts/build-windows.sh [BUILD_DIR] [CMAKE ARGS...]   (default: build-windows)
#
# Installs what is missing (the cross compilers, MinGW zlib, nasm, Wine
# with the i386 architecture), fetches the Debian sources of Lua 5.1,
# libpng 1.6, libjpeg-turbo, libdeflate and libtiff with apt-get source,
# cross-builds them once into BUILD_DIR/deps, then builds
# imagestitching.dll, lua51.dll with lua.exe, stitch.exe (JPEG, PNG and
# TIFF) and the unit tests into BUILD_DIR/bin. Everything stays cached in BUILD_DIR
# between runs; scripts/test-windows.sh runs the tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build-windows"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  dir="$1"
  shift
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
deps="$dir/deps"
prefix="$deps/prefix"
jobs="$(nproc 2>/dev/null || echo 2)"
triplet=i686-w64-mingw32
toolchain="$root/cmake/mingw-w64-i686.cmake"

# sudo drops the environment, so the front end goes on its command line.
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo env DEBIAN_FRONTEND=noninteractive"; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# ---- Packages -----------------------------------------------------------
# wine32 is an i386 package: the architecture is added first. Adding it
# makes apt bring the matching amd64 libraries (libc6, zlib1g, ...) to the
# same version as their i386 twins, so this step may upgrade them.
install_packages() {
  local wanted=(cmake ninja-build dpkg-dev g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
                binutils-mingw-w64-i686 nasm googletest wine wine32)
  local missing=() p
  for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done
  installed libz-mingw-w64-dev && [ ${#missing[@]} -eq 0 ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "== adding the i386 architecture (for wine32)" >&2
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  # MinGW's zlib where the archive has it; otherwise zlib is built from its
  # source below.
  if ! installed libz-mingw-w64-dev && apt-cache show libz-mingw-w64-dev >/dev/null 2>&1; then
    missing+=(libz-mingw-w64-dev)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ---- Debian sources -----------------------------------------------------
# apt-get source needs deb-src entries. Without any, the machine's own
# Debian archive is added as a source archive: a deb822 file copied from
# debian.sources with the type changed, or deb-src twins of the deb lines
# of sources.list. The files are the ones apt reads (apt-config, so an
# APT_CONFIG pointed elsewhere is followed), and root is asked for only where
# they are not writable. Everything said goes to standard error: this runs
# inside $(fetch_source ...), whose standard output is the folder's name.
ensure_deb_src() {
  local list="" parts="" lists="" sudo=""
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d \
                           lists Dir::State::lists/d)"
  parts="${parts%/}"
  if grep -rqsE '^(Types:.*deb-src|deb-src )' "$list" "$parts"; then
    return 0
  fi
  echo "== adding deb-src entries for the Debian archive" >&2
  [ -w "$parts" ] || sudo="$SUDO"
  if [ -f "$parts/debian.sources" ]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$parts/debian.sources" |
      $sudo tee "$parts/debian-src.sources" >/dev/null
  elif grep -qsE '^deb ' "$list"; then
    grep -E '^deb ' "$list" | sed 's/^deb /deb-src /' | $sudo tee "$parts/debian-src.list" >/dev/null
  else
    echo "build-windows: no Debian archive found in $list or $parts/debian.sources" >&2
    exit 1
  fi
  sudo=""
  [ -w "$lists" ] || sudo="$SUDO"
  $sudo apt-get update -qq >&2
}

# Unpacks the Debian source of a package into $deps/src/NAME-VERSION and
# prints that folder. Tries the candidate version first, then the other
# versions the archives list (a security archive may list a source it does
# not serve yet).
fetch_source() {
  local package="$1" work="$deps/src" folder version
  mkdir -p "$work"
  folder="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | sort | tail -n 1)"
  if [ -n "$folder" ] && [ -f "$folder/.unpacked" ]; then
    echo "$folder"
    return 0
  fi
  ensure_deb_src
  for version in "" $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -r -V -u); do
    rm -rf "$work/fetch" && mkdir -p "$work/fetch"
    (cd "$work/fetch" && apt-get source -qq "$package${version:+=$version}" >/dev/null 2>&1) || continue
    folder="$(find "$work/fetch" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    [ -n "$folder" ] || continue
    rm -rf "$work/${folder##*/}"
    mv "$folder" "$work/"
    folder="$work/${folder##*/}"
    touch "$folder/.unpacked"
    rm -rf "$work/fetch"
    echo "$folder"
    return 0
  done
  echo "build-windows: cannot fetch the Debian source of $package" >&2
  exit 1
}

# ---- Lua 5.1 --------------------------------------------------------------
# lua51.dll with its import library, and the stock interpreter lua.exe
# linked against it, as a Windows Lua distribution has them. Both need only
# KERNEL32 and msvcrt besides each other.
build_lua() {
  [ -f "$prefix/.lua-done" ] && return 0
  local src obj
  src="$(fetch_source lua5.1)"
  echo "== cross-building Lua 5.1 from $(basename "$src")" >&2
  obj="$deps/build/lua"
  rm -rf "$obj" && mkdir -p "$obj" "$prefix/bin" "$prefix/lib" "$prefix/include/lua5.1"
  local cflags=(-O2 -DLUA_BUILD_AS_DLL -msse2 -mfpmath=sse)
  local core=() f
  for f in "$src"/src/*.c; do
    case "$(basename "$f")" in lua.c|luac.c|print.c) continue ;; esac
    core+=("$f")
  done
  (cd "$obj" && "$triplet-gcc-posix" "${cflags[@]}" -c "${core[@]}")
  "$triplet-gcc-posix" -shared -static-libgcc -o "$prefix/bin/lua51.dll" "$obj"/*.o \
    -Wl,--out-implib,"$prefix/lib/liblua51.dll.a"
  "$triplet-gcc-posix" "${cflags[@]}" -static-libgcc -o "$prefix/bin/lua.exe" "$src/src/lua.c" \
    "$prefix/lib/liblua51.dll.a"
  cp "$src"/src/{lua.h,luaconf.h,lualib.h,lauxlib.h} "$src/etc/lua.hpp" "$prefix/include/lua5.1/"
  touch "$prefix/.lua-done"
}

# Configures, builds and installs one CMake project for the target into the
# prefix: cmake_dep NAME SOURCE_DIR [CMAKE ARGS...]
cmake_dep() {
  local name="$1" src="$2"
  shift 2
  cmake -S "$src" -B "$deps/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-msse2 -mfpmath=sse" -DCMAKE_CXX_FLAGS="-msse2 -mfpmath=sse" "$@" >/dev/null
  cmake --build "$deps/build/$name" --parallel "$jobs" >/dev/null
  cmake --install "$deps/build/$name" >/dev/null
}

# ---- zlib -----------------------------------------------------------------
# Debian's static MinGW zlib, or, where the archive has none, its Debian
# source built here. The plug-in links the static library.
zlib_library() {
  if [ -f "/usr/$triplet/lib/libz.a" ]; then echo "/usr/$triplet/lib/libz.a"; else echo "$prefix/lib/libz.a"; fi
}

zlib_include() {
  if [ -f "/usr/$triplet/lib/libz.a" ]; then echo "/usr/$triplet/include"; else echo "$prefix/include"; fi
}

build_zlib() {
  [ -f "/usr/$triplet/lib/libz.a" ] || [ -f "$prefix/.zlib-done" ] && return 0
  local src obj f
  src="$(fetch_source zlib)"
  echo "== cross-building zlib from $(basename "$src")" >&2
  obj="$deps/build/zlib"
  rm -rf "$obj" && mkdir -p "$obj" "$prefix/lib" "$prefix/include"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    "$triplet-gcc-posix" -O2 -msse2 -mfpmath=sse -c "$src/$f.c" -o "$obj/$f.o"
  done
  "$triplet-ar" rcs "$prefix/lib/libz.a" "$obj"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  touch "$prefix/.zlib-done"
}

# ---- libpng 1.6 ---------------------------------------------------------
# A static library over the static zlib, so the plug-in carries both.
build_png() {
  [ -f "$prefix/.png-done" ] && return 0
  local src
  src="$(fetch_source libpng1.6)"
  echo "== cross-building libpng from $(basename "$src")" >&2
  cmake_dep png "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$(zlib_library)" -DZLIB_INCLUDE_DIR="$(zlib_include)"
  touch "$prefix/.png-done"
}

# ---- libjpeg-turbo --------------------------------------------------------
# A static libjpeg for stitch.exe, which reads JPEG photos and writes JPEG
# mosaics; the plug-in never links it. The SIMD code (assembled with nasm)
# decodes and encodes the same bytes as the C code, as on Linux.
build_jpeg() {
  [ -f "$prefix/.jpeg-done" ] && return 0
  local src
  src="$(fetch_source libjpeg-turbo)"
  echo "== cross-building libjpeg-turbo from $(basename "$src")" >&2
  cmake_dep jpeg "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JAVA=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
    -Wno-dev --no-warn-unused-cli
  touch "$prefix/.jpeg-done"
}

# ---- libdeflate -----------------------------------------------------------
# libtiff on Linux compresses deflate strips with libdeflate, whose output
# differs from zlib's; the same library here gives stitch.exe the Linux
# stitch's TIFF bytes. Its few sources are compiled straight into a static
# library, as zlib's are.
build_deflate() {
  [ -f "$prefix/.deflate-done" ] && return 0
  local src obj f
  src="$(fetch_source libdeflate)"
  echo "== cross-building libdeflate from $(basename "$src")" >&2
  obj="$deps/build/deflate"
  rm -rf "$obj" && mkdir -p "$obj" "$prefix/lib" "$prefix/include"
  for f in "$src"/lib/*.c "$src"/lib/x86/*.c; do
    "$triplet-gcc-posix" -O2 -msse2 -mfpmath=sse -D_ANSI_SOURCE -I"$src" -c "$f" \
      -o "$obj/$(basename "${f%.c}").o"
  done
  "$triplet-ar" rcs "$prefix/lib/libdeflate.a" "$obj"/*.o
  cp "$src/libdeflate.h" "$prefix/include/"
  touch "$prefix/.deflate-done"
}

# ---- libtiff --------------------------------------------------------------
# A static libtiff over the static libjpeg, libdeflate and zlib, for
# stitch.exe: the codecs a photographer's TIFF files use (none, LZW,
# PackBits, deflate, JPEG). The Linux build's other codecs (LZMA,
# Zstandard, WebP, JBIG, LERC) are left out.
build_tiff() {
  [ -f "$prefix/.tiff-done" ] && return 0
  local src
  src="$(fetch_source tiff)"
  echo "== cross-building libtiff from $(basename "$src")" >&2
  cmake_dep tiff "$src" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF \
    -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dtiff-deprecated=OFF -Dcxx=OFF -Dzlib=ON -Djpeg=ON \
    -Dold-jpeg=ON -Djpeg12=OFF -Dlibdeflate=ON -Dpixarlog=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Djbig=OFF -Dlerc=OFF \
    -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include" \
    -DDeflate_LIBRARY="$prefix/lib/libdeflate.a" -DDeflate_INCLUDE_DIR="$prefix/include" \
    -DZLIB_LIBRARY="$(zlib_library)" -DZLIB_INCLUDE_DIR="$(zlib_include)"
  touch "$prefix/.tiff-done"
}

# ---- GoogleTest -----------------------------------------------------------
# From the sources Debian ships in /usr/src/googletest.
build_gtest() {
  [ -f "$prefix/.gtest-done" ] && return 0
  echo "== cross-building GoogleTest" >&2
  cmake_dep gtest /usr/src/googletest -DBUILD_GMOCK=OFF
  touch "$prefix/.gtest-done"
}

# Sourced (by the test of the source fetching), the functions alone.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

install_packages
build_lua
build_zlib
build_png
build_jpeg
build_deflate
build_tiff
build_gtest

# ---- The project ----------------------------------------------------------
echo "== cross-building the plug-in, stitch.exe and the tests" >&2
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIS_WINDOWS_DEPS="$prefix" \
  -DZLIB_LIBRARY="$(zlib_library)" -DZLIB_INCLUDE_DIR="$(zlib_include)" \
  -DIS_BUILD_BENCH=OFF -DIS_WITH_JPEG_TIFF=ON --no-warn-unused-cli "$@" >/dev/null
cmake --build "$dir" --parallel "$jobs" >&2
