#!/usr/bin/env bash
# Ctrl-C for stitch.exe under Wine, which turns SIGINT into the console's
# CTRL_C_EVENT. The interrupt comes at the first progress report, while two
# large pictures are still to be loaded, and the job ends at its next
# report. (A named pipe that holds the job in a load, as the Linux test
# does, cannot be read as a picture through Wine.) Then a script that holds
# the process as it ends after its interrupt: a second Ctrl-C there quits
# at once too.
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

# wait_for FILE TEXT: until FILE holds TEXT (at most 30 s). Looks often:
# the second Ctrl-C must come while the job still runs.
wait_for() {
  for _ in $(seq 1500); do
    tr -d '\r' <"$1" 2>/dev/null | grep -q -F -- "$2" && return 0
    sleep 0.02
  done
  fail "timed out waiting for '$2' in $1"
  return 1
}

# The Unix process that runs stitch.exe (named so), not timeout or wine;
# ARGUMENTS is a pattern of what follows stitch.exe on its command line.
windows_pid() {
  local pid
  for _ in $(seq 100); do
    for pid in $(pgrep -f "stitch.exe .*$1" || true); do
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = stitch.exe ]; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# run_interrupted LABEL INTERRUPTS EXPECTED: returns 2, having checked
# nothing, when the job ended before a second interrupt could come (the
# rest of its load took less than the test took to see "cancelling").
run_interrupted() {
  local label="$1" interrupts="$2" expected="$3"
  rm -f never.png out.txt err.txt
  # At most a minute; timeout passes stitch.exe's own exit code on.
  timeout -k 5 60 wine "$windows/stitch.exe" big1.png big2.png big3.png -o "$work/never.png" \
    >out.txt 2>err.txt &
  local wine_pid=$! pid
  if wait_for err.txt "% loading" && pid="$(windows_pid "$work/never.png")"; then
    kill -INT "$pid"
    if wait_for err.txt "cancelling" && [ "$interrupts" = 2 ]; then
      kill -INT "$pid" 2>/dev/null || true
    fi
  fi
  local code=0 errors before=$failed
  wait "$wine_pid" || code=$?
  errors="$(tr -d '\r' <err.txt)"
  if [ "$interrupts" = 2 ] && grep -q -F -x "stitch: cancelled" <<<"$errors"; then return 2; fi
  [ "$code" = 130 ] || fail "$label: exit code $code, expected 130 (124: no end within a minute)"
  grep -q -F -x "$expected" <<<"$errors" || fail "$label: no line '$expected' ($errors)"
  [ ! -e never.png ] || fail "$label: an output was written"
  if [ $failed -eq $before ]; then
    echo "stitch.exe $label: exit 130, '$expected'"
    passed=$((passed + 1))
  fi
}

run_interrupted "one Ctrl-C" 1 "stitch: cancelled"
# A busy machine may be slower to see "cancelling" than the job is to end.
for try in 1 2 3; do
  outcome=0
  run_interrupted "two Ctrl-C" 2 "stitch: interrupted" || outcome=$?
  [ "$outcome" = 2 ] || break
  echo "two Ctrl-C: the job ended before the second interrupt came (try $try)"
  [ "$try" != 3 ] || fail "two Ctrl-C: the job ended before the second interrupt three times"
done

# A Ctrl-C as the interrupted run ends (after its watch, while the Lua state
# closes) quits at once with 130, not with the system's code (0 under Wine).
cat >held.lua <<'LUA'
hold = newproxy(true)
getmetatable(hold).__gc = function()
  print("closing")
  io.stdout:flush()
  local stop = os.time() + 30
  while os.time() < stop do end
end
print("ready")
io.stdout:flush()
while true do end
LUA
rm -f out.txt err.txt
timeout -k 5 60 wine "$windows/stitch.exe" --script held.lua >out.txt 2>err.txt &
wine_pid=$!
started=$SECONDS
if wait_for out.txt "ready" && pid="$(windows_pid "held.lua")"; then
  kill -INT "$pid"
  if wait_for out.txt "closing"; then kill -INT "$pid" 2>/dev/null || true; fi
fi
code=0
wait "$wine_pid" || code=$?
if [ "$code" != 130 ] || [ $((SECONDS - started)) -ge 25 ]; then
  fail "Ctrl-C as the interrupted run ends: exit code $code after $((SECONDS - started)) s, expected 130 at once ($(tr -d '\r' <err.txt))"
else
  echo "stitch.exe Ctrl-C as the interrupted run ends: exit 130 at once"
  passed=$((passed + 1))
fi
# The private temporary folders are gone, whatever happened.
left="$(find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'stitch-*' 2>/dev/null || true)"
[ -z "$left" ] || fail "temporary folders left behind: $left"

echo "stitch.exe interrupts: $passed passed, $failed failed"
[ $failed -eq 0 ]
