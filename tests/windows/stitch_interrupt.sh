#!/usr/bin/env bash
# Ctrl-C for stitch.exe under Wine, which turns SIGINT into the console's
# CTRL_C_EVENT. The interrupt comes at the first progress report, while two
# large pictures are still to be loaded, and the job ends at its next
# report. (A named pipe that holds the job in a load, as the Linux test
# does, cannot be read as a picture through Wine.)
#
#   stitch_interrupt.sh WINDOWS_BIN FIXTURE_PROGRAM WORK_DIR
#
# FIXTURE_PROGRAM is the Linux is_fixture_png. Wine must be set up by the
# caller (WINEPREFIX, WINEARCH).
set -euo pipefail
windows="$(cd "$1" && pwd)"
fixture="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
work="$3"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$fixture" 4400 1600 9 big1.png=0,0,2400,1600 big2.png=1000,0,2400,1600 big3.png=2000,0,2400,1600
passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}

# wait_for FILE TEXT: until FILE holds TEXT (at most 30 s).
wait_for() {
  for _ in $(seq 300); do
    tr -d '\r' <"$1" 2>/dev/null | grep -q -F -- "$2" && return 0
    sleep 0.1
  done
  fail "timed out waiting for '$2' in $1"
  return 1
}

# The Unix process that runs stitch.exe, started as "wine stitch.exe ...".
windows_pid() {
  for _ in $(seq 100); do
    local pid
    pid="$(pgrep -f -n "stitch.exe .*$work/never.png" || true)"
    if [ -n "$pid" ]; then echo "$pid"; return 0; fi
    sleep 0.1
  done
  return 1
}

# finish_within SECONDS PID: sets code to the exit code of PID, or to 255
# after killing it when it does not end in time.
finish_within() {
  local limit=$(($1 * 10)) pid="$2"
  for _ in $(seq "$limit"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  code=0
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null || true
    code=255
  fi
  wait "$pid" || code=$?
}

run_interrupted() {
  local label="$1" interrupts="$2" expected="$3"
  rm -f never.png
  wine "$windows/stitch.exe" big1.png big2.png big3.png -o "$work/never.png" >out.txt 2>err.txt &
  local wine_pid=$! pid
  if wait_for err.txt "% loading" && pid="$(windows_pid)"; then
    kill -INT "$pid"
    if wait_for err.txt "cancelling" && [ "$interrupts" = 2 ]; then
      kill -INT "$pid"
    fi
  fi
  finish_within 60 "$wine_pid"
  local errors before=$failed
  errors="$(tr -d '\r' <err.txt)"
  [ "$code" = 130 ] || fail "$label: exit code $code, expected 130"
  grep -q -F -x "$expected" <<<"$errors" || fail "$label: no line '$expected' ($errors)"
  [ ! -e never.png ] || fail "$label: an output was written"
  if [ $failed -eq $before ]; then
    echo "stitch.exe $label: exit 130, '$expected'"
    passed=$((passed + 1))
  fi
}

run_interrupted "one Ctrl-C" 1 "stitch: cancelled"
run_interrupted "two Ctrl-C" 2 "stitch: interrupted"
# The private temporary folders are gone, whatever happened.
left="$(find "$WINEPREFIX/drive_c/users" -maxdepth 5 -name 'stitch-*' 2>/dev/null || true)"
[ -z "$left" ] || fail "temporary folders left behind: $left"

echo "stitch.exe interrupts: $passed passed, $failed failed"
[ $failed -eq 0 ]
