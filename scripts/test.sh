#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the ordinary
# build, then a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checking on), where any report fails.
# Both treat compiler warnings as errors. IS_SKIP_SANITIZERS=1 leaves out
# the second build; CTEST_PARALLEL_LEVEL and CMAKE_BUILD_PARALLEL_LEVEL set
# the number of parallel tests and build jobs (default: one per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"

"$root/scripts/setup.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build" -DIS_WERROR=ON
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

if [ "${IS_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== build with sanitizers"
  "$root/scripts/build.sh" "$root/build-sanitize" -DIS_SANITIZE=ON -DIS_BUILD_BENCH=OFF -DIS_WERROR=ON
  echo "== tests with sanitizers"
  (cd "$root/build-sanitize" && ctest --output-on-failure -j "$jobs")
fi
