#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   build/           the ordinary build (GCC), every test
#   build-notests/   the library, tools and benchmarks without the tests
#   build-clang/     the same sources with Clang, every test
#   build-sanitize/  AddressSanitizer and UndefinedBehaviorSanitizer (leak
#                    checking on), every test; any report fails
#   build-tsan/      ThreadSanitizer, the host's tests of calls on several
#                    threads only (skipped where its runtime cannot start)
# All of them treat compiler warnings as errors, and a test pass whose build
# has no tests (a folder configured without them before) fails.
# IS_SKIP_CLANG=1 and IS_SKIP_SANITIZERS=1 leave out those passes;
# IS_DEBUG_INFO=lines builds every tree with line tables only (-g1, as CI
# does; default full); CTEST_PARALLEL_LEVEL and CMAKE_BUILD_PARALLEL_LEVEL set
# the number of parallel tests and build jobs (default: one per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
debug_info="-DIS_DEBUG_INFO=${IS_DEBUG_INFO:-full}"

"$root/scripts/setup.sh" test

echo "== build" >&2
# Every setting named, so a folder the demo configured (no tests, no
# benchmarks) is built as a new one would be.
"$root/scripts/build.sh" "$root/build" -DIS_BUILD_TESTS=ON -DIS_BUILD_BENCH=ON -DIS_WERROR=ON "$debug_info"
echo "== tests" >&2
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j "$jobs")

echo "== build without the tests" >&2
"$root/scripts/build.sh" "$root/build-notests" -DIS_BUILD_TESTS=OFF -DIS_WERROR=ON "$debug_info"

if [ "${IS_SKIP_CLANG:-0}" != 1 ]; then
  echo "== build with clang" >&2
  "$root/scripts/build.sh" "$root/build-clang" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DIS_BUILD_TESTS=ON -DIS_BUILD_BENCH=OFF -DIS_WERROR=ON "$debug_info"
  echo "== tests with clang" >&2
  # The cross-compile check does not depend on the compiler of the build.
  (cd "$root/build-clang" && ctest --output-on-failure --no-tests=error -j "$jobs" -LE windows)
fi

if [ "${IS_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== build with sanitizers" >&2
  "$root/scripts/build.sh" "$root/build-sanitize" -DIS_SANITIZE=ON -DIS_BUILD_TESTS=ON -DIS_BUILD_BENCH=OFF -DIS_WERROR=ON "$debug_info"
  echo "== tests with sanitizers" >&2
  (cd "$root/build-sanitize" && ctest --output-on-failure --no-tests=error -j "$jobs")

  # Calls of the plug-in on several threads at once, and the job's own
  # worker threads, under ThreadSanitizer: only the host's tests are built
  # and run. Where the sanitizer's runtime cannot start (some kernels' memory
  # layouts), the pass is skipped and said so.
  tsan_probe="$(mktemp -d)"
  printf 'int main() { return 0; }\n' >"$tsan_probe/probe.cpp"
  if c++ -fsanitize=thread "$tsan_probe/probe.cpp" -o "$tsan_probe/probe" 2>/dev/null && "$tsan_probe/probe"; then
    echo "== the host's thread tests under ThreadSanitizer" >&2
    cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIS_SANITIZE_THREADS=ON \
      -DIS_BUILD_TESTS=ON -DIS_BUILD_BENCH=OFF -DIS_BUILD_TOOLS=OFF -DIS_WERROR=ON "$debug_info" >/dev/null
    cmake --build "$root/build-tsan" --target test_host >&2
    (cd "$root/build-tsan" && ctest --output-on-failure --no-tests=error -j "$jobs" \
      -R '^host\.ConcurrentCallsTest\.')
  else
    echo "== ThreadSanitizer does not run here: its pass is skipped" >&2
  fi
  rm -rf "$tsan_probe"
fi
