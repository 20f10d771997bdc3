#!/usr/bin/env bash
# tests/windows/exit_crashes.sh names a failed test only when the process
# died of SIGSEGV after the program reported success: a ctest project of
# its own with one test of every kind of failure.
set -euo pipefail
source_dir="${IS_SOURCE_DIR:?}"
work="$(mktemp -d "${TMPDIR:-/tmp}/is-exit-crashes.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# name, then what the test prints before it ends as the last word says.
cases=(
  "gtest_passed_then_segv|[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 1 test.|segv"
  "gtest_many_passed_then_segv|[  PASSED  ] 12 tests.|segv"
  "lua_passed_then_segv|all 7 cases passed|segv"
  "host_passed_then_segv|3 passed, 0 failed|segv"
  "segv_before_the_report|[ RUN      ] Suite.Case|segv"
  "failed_case_then_segv|[  FAILED  ] Suite.Case\n[  PASSED  ] 0 tests.|segv"
  "host_failed_then_segv|2 passed, 1 failed|segv"
  "passed_then_exit_1|[  PASSED  ] 1 test.|exit"
  "passed|[  PASSED  ] 1 test.|ok"
)
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(exit_crashes NONE)'
  echo 'enable_testing()'
  for entry in "${cases[@]}"; do
    IFS='|' read -r name text end <<<"$entry"
    printf '%b\n' "$text" >"$work/$name.txt"
    case "$end" in
      segv) tail='kill -SEGV $$' ;;
      exit) tail='exit 1' ;;
      ok) tail='exit 0' ;;
    esac
    echo "add_test(NAME $name COMMAND sh -c \"cat '$work/$name.txt'; $tail\")"
  done
} >"$work/CMakeLists.txt"
cmake -S "$work" -B "$work/build" >/dev/null
(cd "$work/build" && ctest -j 4 >"$work/ctest.out" 2>&1) && {
  echo "FAIL: the failing tests passed"
  exit 1
}
named="$(bash "$source_dir/tests/windows/exit_crashes.sh" "$work/build" "$work/ctest.out" | sort | tr '\n' ' ')"
expected="gtest_many_passed_then_segv gtest_passed_then_segv host_passed_then_segv lua_passed_then_segv "
if [ "$named" != "$expected" ]; then
  echo "FAIL: named '$named', expected '$expected'"
  exit 1
fi
echo "exit crashes told apart from the other failures"
