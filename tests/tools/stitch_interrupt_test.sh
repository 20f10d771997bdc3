#!/usr/bin/env bash
# Ctrl-C. One source is a named pipe, so the job is held in its first load
# for as long as the test wants: the interrupt always arrives while the job
# runs, with no race against the machine's speed (the test knows the job
# has opened the pipe, not guesses it after a while). The plug-in reads
# that source once the test feeds the pipe, and its next progress report
# sees the cancellation.
source "$(dirname "$0")/tool_test_lib.sh"

"$FIXTURE" 400 240 7 left.png=0,0,260,240 right.png=140,0,260,240
# Where stitch reads JPEG photos, the first source is one: its temporary
# PNG file lies in the private folder while the job runs.
first=left.png
if [ -x "$BIN/is_fixture_photos" ]; then
  "$BIN/is_fixture_photos" convert left.png left.jpg && first=left.jpg
fi

# The private folder holds the converted photo, readable by its owner only.
check_private_files() {
  [ "$first" = left.jpg ] || return 0
  local folder
  folder="$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name 'stitch-*')"
  [ -n "$folder" ] || { fail "$1: no private folder"; return; }
  [ "$(stat -c %a "$folder")" = 700 ] || fail "$1: the private folder is not 0700"
  [ "$(stat -c %a "$folder/photo-1.png" 2>/dev/null)" = 600 ] || fail "$1: the converted photo is not 0600"
}

semaphore() { echo "/dev/shm/sem.QUILTHUB_CANCELED_EVENT_$1"; }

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
    wait "$pid" 2>/dev/null || true
    code=255
    return
  fi
  wait "$pid" || code=$?
}

# start_held ARGS...: runs stitch ARGS in the background (its process id in
# pid), one of them the named pipe slow.png, which a holder (holder) opens
# for writing. That open returns as the job opens the pipe to read it, so
# once the holder has said so (wait_held), the job is in its load and stays
# there, whatever the machine's speed, until release. The streams' files
# are new ones: the last case's must not answer for this one's.
start_held() {
  rm -f slow.png held release out.txt err.txt && mkfifo slow.png
  (
    exec 3>slow.png
    : >held
    while [ ! -e release ]; do sleep 0.05; done
    if [ -s release ]; then cat left.png >&3; fi
  ) &
  holder=$!
  "$STITCH" "$@" >out.txt 2>err.txt &
  pid=$!
}

# wait_held: until the job has opened slow.png (at most 20 s).
wait_held() {
  for _ in $(seq 200); do
    [ -e held ] && return 0
    sleep 0.1
  done
  fail "timed out waiting for the job to open slow.png"
  sed 's/^/  | /' err.txt >&2
  return 1
}

# release [feed]: the holder writes left.png into the pipe (feed) or
# nothing, and closes it.
release() {
  if [ "${1:-}" = feed ]; then echo feed >release; else : >release; fi
  [ -e held ] || kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

# --- One Ctrl-C: the job ends at its next report, exit code 130. ---------
start_held "$first" right.png slow.png -o never.png
if wait_held; then
  check_private_files "one Ctrl-C"
  [ ! -e "$(semaphore "$pid")" ] || fail "the event exists before any interrupt"
  kill -INT "$pid"
  if wait_for err.txt "cancelling"; then
    [ -e "$(semaphore "$pid")" ] || fail "no event while cancelling"
  fi
fi
release feed
finish_within 20 "$pid"
[ "$code" = 130 ] || fail "one Ctrl-C: exit code $code, expected 130"
expect_in err.txt "stitch: ImageStitching:FAIL" "one Ctrl-C"
expect_in err.txt "Canceled" "one Ctrl-C"
expect_in err.txt "stitch: cancelled" "one Ctrl-C"
# The report that saw the cancellation sent nothing.
expect_not_in err.txt "% loading" "one Ctrl-C"
[ ! -e "$(semaphore "$pid")" ] || fail "one Ctrl-C: the event is left behind"
[ ! -e never.png ] || fail "one Ctrl-C: an output was written"
expect_no_temp_files "one Ctrl-C"

# --- A second signal (SIGNAL) while the job is being cancelled: the
# process ends at once, in the middle of the load, with exit code CODE.
# Nobody feeds the pipe: only the second signal can end the process. ----
quit_on_second() {  # SIGNAL CODE LABEL
  start_held "$first" right.png slow.png -o never.png
  if wait_held; then
    kill -"$1" "$pid"
    wait_for err.txt "cancelling" || true
    kill -"$1" "$pid"
  fi
  finish_within 10 "$pid"
  release
  [ "$code" = "$2" ] || fail "$3: exit code $code, expected $2"
  expect_in err.txt "stitch: interrupted" "$3"
  [ ! -e "$(semaphore "$pid")" ] || fail "$3: the event is left behind"
  expect_no_temp_files "$3"
}
quit_on_second INT 130 "two Ctrl-C"

# --- The signals that end a program end a run as Ctrl-C does: the job is
# cancelled at its next report and nothing is left; exit code 128 + N. ----
while read -r signal want; do
  start_held "$first" right.png slow.png -o never.png
  if wait_held; then
    check_private_files "SIG$signal"
    kill -"$signal" "$pid"
    wait_for err.txt "cancelling" || true
  fi
  release feed
  finish_within 20 "$pid"
  [ "$code" = "$want" ] || fail "SIG$signal: exit code $code, expected $want"
  expect_in err.txt "Canceled" "SIG$signal"
  expect_in err.txt "stitch: cancelled" "SIG$signal"
  [ ! -e "$(semaphore "$pid")" ] || fail "SIG$signal: the event is left behind"
  [ ! -e never.png ] || fail "SIG$signal: an output was written"
  expect_no_temp_files "SIG$signal"
done <<'SIGNALS'
TERM 143
HUP 129
QUIT 131
SIGNALS
quit_on_second TERM 143 "two SIGTERM"

# --- Standard output closed early (stitch ... | head -c 10): the run goes
# on, its end says that lines were lost, and nothing is left. --------------
rm -f slow.png && mkfifo slow.png
("$STITCH" "$first" right.png slow.png -o piped.png 2>err.txt; echo $? >code.txt) | head -c 10 >head.txt &
piped=$!
for _ in $(seq 100); do [ "$(wc -c <head.txt)" = 10 ] && break; sleep 0.1; done
sleep 0.3  # head has read its ten bytes and ended
timeout 30 sh -c 'while :; do cat left.png > slow.png; done' 2>/dev/null &
feeder=$!
finish_within 30 "$piped"
kill "$feeder" 2>/dev/null || true
wait "$feeder" 2>/dev/null || true
[ "$(cat code.txt 2>/dev/null)" = 0 ] || fail "closed standard output: exit code $(cat code.txt 2>/dev/null)"
expect_in err.txt "stitch: warning: lines for standard output were lost: Broken pipe" "closed standard output"
[ -s piped.png ] || fail "closed standard output: no mosaic"
expect_no_temp_files "closed standard output"

# --- Another user's event under stitch's process id: Ctrl-C cannot cancel
# the job through it, which is said, and stitch quits at once. -------------
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && [ -x "$BIN/is_attacker" ]; then
  cp "$BIN/is_attacker" attacker && chmod 755 attacker
  start_held "$first" right.png slow.png -o never.png
  if wait_held; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups ./attacker event "QUILTHUB_CANCELED_EVENT_$pid" ||
      fail "foreign event: cannot create it"
    kill -INT "$pid"
  fi
  # Nobody feeds the pipe: only quitting at once ends the process.
  finish_within 10 "$pid"
  release
  [ "$code" = 130 ] || fail "foreign event: exit code $code, expected 130"
  expect_in err.txt "stitch: cannot cancel the job through the event QUILTHUB_CANCELED_EVENT_$pid: it belongs to another user ($(id -u nobody)); stopping at once" "foreign event"
  expect_in err.txt "stitch: interrupted" "foreign event"
  expect_no_temp_files "foreign event"
  rm -f "$(semaphore "$pid")"
else
  echo "foreign event: skipped (needs root to act as another user)"
fi

# --- A signalled event of this user under stitch's process id, as a run
# killed outright (SIGKILL) while cancelling leaves it for whoever gets its
# id next: no living process owns it, so stitch removes it before the job
# instead of being cancelled by it. exec keeps the shell's id. -----------
if [ -x "$BIN/is_attacker" ]; then
  rm -f out.txt err.txt stale.png stale.pid
  code=0
  sh -c 'echo $$ >stale.pid && "$1" event "QUILTHUB_CANCELED_EVENT_$$" && exec "$2" "$3" right.png -o stale.png' \
    sh "$BIN/is_attacker" "$STITCH" "$first" >out.txt 2>err.txt || code=$?
  [ "$code" = 0 ] || fail "stale event: exit code $code, expected 0 ($(tr '\n' ' ' <err.txt))"
  [ -s stale.png ] || fail "stale event: no mosaic"
  [ ! -e "$(semaphore "$(cat stale.pid)")" ] || fail "stale event: still there"
  rm -f "$(semaphore "$(cat stale.pid)")"
fi

# --- A script: the job is cancelled and the script stops. ---------------
cat > batch.lua <<'LUA'
local mosaic = ImageStitching(arg[1], arg[2], arg[3])
print("after the call")
LUA
start_held --script batch.lua left.png right.png slow.png
if wait_held; then
  kill -INT "$pid"
  wait_for err.txt "cancelling" || true
fi
release feed
finish_within 20 "$pid"
[ "$code" = 130 ] || fail "script: exit code $code, expected 130"
expect_in err.txt "Canceled" "script"
expect_not_in out.txt "after the call" "script"
[ ! -e "$(semaphore "$pid")" ] || fail "script: the event is left behind"
expect_no_temp_files "script"

# --- A script busy in Lua itself stops too. -----------------------------
# The script says it runs (so the watch is on) before it gets busy.
printf 'print("busy")\nio.stdout:flush()\nwhile true do end\n' > busy.lua
rm -f out.txt err.txt
"$STITCH" --script busy.lua >out.txt 2>err.txt &
pid=$!
if wait_for out.txt "busy"; then
  kill -INT "$pid"
fi
finish_within 10 "$pid"
[ "$code" = 130 ] || fail "busy script: exit code $code, expected 130"
expect_in err.txt "interrupted" "busy script"
[ ! -e "$(semaphore "$pid")" ] || fail "busy script: the event is left behind"

rm -f slow.png
finish
