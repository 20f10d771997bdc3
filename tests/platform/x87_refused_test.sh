#!/usr/bin/env bash
# x87 arithmetic on 32-bit x86 gives other roundings, other feature counts
# and other mosaics than every other build, so no build may end up with it.
#
#   x87_refused_test.sh SOURCE_DIR CROSS_CXX SCRATCH_DIR
set -euo pipefail
root="$1"
cxx="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# 1. The platform header refuses an x87 compile and takes an SSE2 one.
echo '#include "platform/platform.h"' > "$work/probe.cpp"
if "$cxx" -std=c++17 -I"$root" -fsyntax-only -mfpmath=387 "$work/probe.cpp" 2>"$work/x87.err"; then
  fail "platform/platform.h compiles with x87 arithmetic"
elif ! grep -q 'SSE2 arithmetic' "$work/x87.err"; then
  fail "the x87 compile failed for another reason: $(cat "$work/x87.err")"
fi
"$cxx" -std=c++17 -I"$root" -fsyntax-only -msse2 -mfpmath=sse "$work/probe.cpp" ||
  fail "platform/platform.h does not compile with SSE2 arithmetic"

# 2. A toolchain file that leaves CMAKE_SYSTEM_PROCESSOR unset still gets
# SSE2 arithmetic. Only the arithmetic checks at the top of the
# configuration matter; it may stop later for want of the Windows
# libraries.
cat > "$work/no-processor.cmake" <<TOOLCHAIN
include("$root/cmake/mingw-w64-i686.cmake")
unset(CMAKE_SYSTEM_PROCESSOR)
TOOLCHAIN
cmake -S "$root" -B "$work/no-processor" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/no-processor.cmake" \
  -DIS_BUILD_TESTS=OFF -DIS_BUILD_TOOLS=OFF -DIS_BUILD_BENCH=OFF >"$work/no-processor.log" 2>&1 || true
grep -q '^CMAKE_SYSTEM_PROCESSOR' "$work/no-processor/CMakeCache.txt" 2>/dev/null &&
  grep -q '^CMAKE_SYSTEM_PROCESSOR:.*=.\+' "$work/no-processor/CMakeCache.txt" &&
  fail "the processor was set after all; this case proves nothing"
grep -q '^IS_TARGET_X86_32:INTERNAL=1$' "$work/no-processor/CMakeCache.txt" ||
  fail "32-bit x86 not recognised without CMAKE_SYSTEM_PROCESSOR ($work/no-processor.log)"
grep -q '^IS_HAVE_SSE2_MATH:INTERNAL=1$' "$work/no-processor/CMakeCache.txt" ||
  fail "no SSE2 arithmetic without CMAKE_SYSTEM_PROCESSOR ($work/no-processor.log)"

# 3. A compiler that keeps x87 arithmetic whatever the flags (here a
# wrapper that appends -mfpmath=387) is refused at configure time.
cat > "$work/x87-g++" <<WRAPPER
#!/bin/sh
exec "$cxx" "\$@" -mfpmath=387
WRAPPER
chmod +x "$work/x87-g++"
if cmake -S "$root" -B "$work/x87" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
     -DCMAKE_CXX_COMPILER="$work/x87-g++" -DIS_BUILD_TESTS=OFF -DIS_BUILD_TOOLS=OFF \
     -DIS_BUILD_BENCH=OFF >"$work/x87.log" 2>&1; then
  fail "a configuration with x87 arithmetic was accepted"
elif ! grep -q 'without SSE2 arithmetic' "$work/x87.log"; then
  fail "the x87 configuration failed for another reason ($work/x87.log)"
fi

if [ $failures -gt 0 ]; then exit 1; fi
echo "x87 arithmetic refused; SSE2 arithmetic without CMAKE_SYSTEM_PROCESSOR"
