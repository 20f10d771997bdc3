#!/usr/bin/env bash
# Compiles the Win32 platform layer with the 32-bit MinGW cross compiler, so
# the Windows build is checked on machines that cannot run it, and checks the
# rest of the plug-in's sources for the 32-bit Windows target (syntax and
# the record layouts asserted at compile time: the 800-byte bitmap record,
# the 528-byte feature, the 1080-byte match pair).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${CXX_WIN32:-i686-w64-mingw32-g++}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check-windows: $cxx not found" >&2
  exit 1
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
status=0
for src in "$repo"/platform/*.cpp "$repo"/platform/win32/*.cpp; do
  [ -e "$src" ] || continue
  obj="$out/$(basename "${src%.cpp}").o"
  if ! "$cxx" -std=c++17 -Wall -Wextra -Werror -I"$repo" -c "$src" -o "$obj"; then
    echo "check-windows: $src failed" >&2
    status=1
  fi
done
# The other subsystems, against this machine's Lua and libpng headers.
lua_include="$(pkg-config --cflags-only-I lua5.1 2>/dev/null || echo -I/usr/include/lua5.1)"
png_include="$(pkg-config --cflags-only-I libpng 2>/dev/null || true)"
for src in "$repo"/image/*.cpp "$repo"/geometry/*.cpp "$repo"/features/*.cpp \
           "$repo"/compose/*.cpp "$repo"/pipeline/*.cpp "$repo"/host/*.cpp "$repo"/host/plugin/*.cpp; do
  [ -e "$src" ] || continue
  # shellcheck disable=SC2086
  if ! "$cxx" -std=c++17 -msse2 -mfpmath=sse -ffp-contract=off -fsyntax-only -I"$repo" \
       $lua_include $png_include "$src"; then
    echo "check-windows: $src failed" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-windows: Win32 platform layer compiles; the plug-in's sources check for 32-bit Windows"
exit $status
