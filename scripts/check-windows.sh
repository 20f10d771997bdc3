#!/usr/bin/env bash
# Compiles the Win32 platform layer with the 32-bit MinGW cross compiler, so
# the Windows build is checked on machines that cannot run it.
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
[ $status -eq 0 ] && echo "check-windows: Win32 platform layer compiles"
exit $status
