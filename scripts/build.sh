#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [BUILD_DIR] [CMAKE ARGS...]
#
#   scripts/build.sh                                   # build/
#   scripts/build.sh -DIS_BUILD_TESTS=OFF              # build/, without the tests
#   scripts/build.sh build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
#
# The first argument is the build folder unless it starts with "-"; every
# other argument goes to CMake's configure step. The configure output is
# shown when configuring fails or warns (an optional dependency such as
# Google Benchmark is missing), and is quiet otherwise.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of parallel jobs (default: one
# per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  dir="$1"
  shift
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "build.sh: configuring $dir failed" >&2
  exit 1
fi
if grep -q 'CMake Warning' "$log"; then cat "$log" >&2; fi
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" >&2
