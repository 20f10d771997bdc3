#!/usr/bin/env bash
# exit_crashes.sh BUILD_DIR CTEST_OUTPUT
#
# Names, one a line, the tests of the last ctest run in BUILD_DIR that
# failed only as Wine 8.0 now and then fails a program: the process died
# of SIGSEGV (ctest's "(SEGFAULT)") after the program had reported success
# as its last line of output. CTEST_OUTPUT is what that run printed; the
# tests' own output is read from BUILD_DIR/Testing/Temporary/LastTest.log.
#
# A program's report of success is its last line:
#   [  PASSED  ] N test(s).      a GoogleTest program, with no failed case
#   all N ...                    the Lua scripts ("all 12 cases passed")
#   N passed, 0 failed           the cancellation host
# Every other failure (a crash before the report, a failed case, a timeout)
# is not named, so that scripts/test-windows.sh runs only these again and a
# race cannot hide behind the repeat.
set -euo pipefail
build="$1"
summary="$2"
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0

# "  12 - compose.SeamTest.Case (SEGFAULT)" in the summary of failures.
sed -n 's/^[[:space:]]*[0-9]\{1,\} - \([^ ]*\) (SEGFAULT)$/\1/p' "$summary" | sort -u |
  while IFS= read -r name; do
    # The test's output: from its "N/M Test: name" line to "<end of output>".
    output="$(awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / { inside = ($3 == name); seen = 0; next }
      inside && /^Output:$/ { seen = 1; next }
      inside && /^<end of output>$/ { inside = 0; next }
      inside && seen && !/^-+$/ { print }
    ' "$log")"
    last="$(printf '%s\n' "$output" | sed '/^[[:space:]]*$/d' | tail -n 1)"
    if printf '%s\n' "$output" | grep -q '^\[  FAILED  \]'; then continue; fi
    if printf '%s\n' "$last" | grep -Eq '^\[  PASSED  \] [0-9]+ tests?\.$|^all [0-9]+ |^[0-9]+ passed, 0 failed$'; then
      printf '%s\n' "$name"
    fi
  done
