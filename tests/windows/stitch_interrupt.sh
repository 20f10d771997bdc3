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
# One thread: on more the two pictures are read ahead side by side and the
# job may end before the second interrupt comes.
export IMAGESTITCHING_THREADS=1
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

# The Unix process that runs stitch.exe (named so), not timeout or wine.
windows_pid() {
  local pid
  for _ in $(seq 100); do
    for pid in $(pgrep -f "stitch.exe .*$work/never.png" || true); do
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = stitch.exe ]; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

run_interrupted() {
  local label="$1" interrupts="$2" expected="$3"
  rm -f never.png
  # At most a minute; timeout passes stitch.exe's own exit code on.
  timeout -k 5 60 wine "$windows/stitch.exe" big1.png big2.png big3.png -o "$work/never.png" \
    >out.txt 2>err.txt &
  local wine_pid=$! pid
  if wait_for err.txt "% loading" && pid="$(windows_pid)"; then
    kill -INT "$pid"
    if wait_for err.txt "cancelling" && [ "$interrupts" = 2 ]; then
      kill -INT "$pid"
    fi
  fi
  local code=0 errors before=$failed
  wait "$wine_pid" || code=$?
  errors="$(tr -d '\r' <err.txt)"
  [ "$code" = 130 ] || fail "$label: exit code $code, expected 130 (124: no end within a minute)"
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
left="$(find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'stitch-*' 2>/dev/null || true)"
[ -z "$left" ] || fail "temporary folders left behind: $left"

echo "stitch.exe interrupts: $passed passed, $failed failed"
[ $failed -eq 0 ]
