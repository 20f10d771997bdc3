#!/usr/bin/env bash
# The private temporary folder against another local user. TMPDIR is a
# folder anyone may write to, without the sticky bit, so anyone can rename
# stitch's folder away and put a link of theirs in its place. stitch holds
# the folder by descriptor from its creation and hands the plug-in paths
# through it: the link is never followed, nothing the link leads to is
# read or removed, and the mosaic is the one of the user's own photos.
# With root rights the attacker is another user of the machine (nobody);
# without, it is this user, for whom the swap works the same way.
source "$(dirname "$0")/tool_test_lib.sh"

make_photos a jpg 2
"$PHOTOS" convert "$EXAMPLE/03.png" a-3.png half
"$PHOTOS" convert "$EXAMPLE/02.png" b-2.png half
expect_code 0 "reference" -- "$STITCH" a-1.jpg a-2.jpg a-3.png -o reference.png

attacker=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
  setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
  attacker=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
as_attacker() { "${attacker[@]}" "$@"; }
echo "attacker: ${attacker[*]:-this user}"

# Folders of the would-be victim: one of this user's own, which the
# attacker cannot even list, and one of the attacker's, holding pictures
# under the names stitch gives its converted photos.
mkdir -p victim && chmod 700 victim
mkdir -p evil && "$PHOTOS" convert "$EXAMPLE/01.png" evil/photo-1.png half orientation=3
cp evil/photo-1.png evil/photo-2.png
[ ${#attacker[@]} -eq 0 ] || chown -R nobody evil

# label | the folder the attacker's link leads to
while IFS='|' read -r label target; do
  rm -rf tmp && mkdir tmp && chmod 777 tmp
  rm -f victim/* && for i in 1 2 3 4 5 6 7; do echo "keep $i" > "victim/file-$i"; done
  # The last photo is a pipe: the job waits in its first load, after the
  # photos were converted, for as long as the test needs.
  rm -f hold.png && mkfifo hold.png
  "$STITCH" a-1.jpg a-2.jpg hold.png -o "$label.png" >out.txt 2>err.txt &
  pid=$!
  if wait_for out.txt "registered - ImageStitching plug-in"; then
    sleep 0.3
    folder="$(cd tmp && ls -d stitch-* 2>/dev/null || true)"
    if [ -z "$folder" ]; then
      fail "$label: no private folder in TMPDIR"
    else
      as_attacker mv "tmp/$folder" "tmp/moved" || fail "$label: the attacker cannot move the folder"
      as_attacker ln -s "$WORK/$target" "tmp/$folder" || fail "$label: the attacker cannot link"
    fi
  fi
  # Every read of the held photo, for as long as the job runs.
  timeout 30 sh -c 'while :; do cat a-3.png > hold.png; done' 2>/dev/null &
  feeder=$!
  # At most 30 s: a job that waits for a third read of the pipe is stopped.
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  code=0
  wait "$pid" || code=$?
  kill "$feeder" 2>/dev/null || true
  wait "$feeder" 2>/dev/null || true
  [ "$code" = 0 ] || { fail "$label: exit code $code"; sed 's/^/  | /' err.txt >&2; }
  cmp -s "$label.png" reference.png || fail "$label: not the mosaic of the user's photos"
  [ "$(ls victim | wc -l)" = 7 ] || fail "$label: files of the linked folder were removed ($(ls victim | wc -l) of 7 left)"
  [ "$(ls evil | wc -l)" = 2 ] || fail "$label: the attacker's folder changed"
  expect_not_in err.txt "left the temporary file" "$label"
  expect_in err.txt "warning: another process moved the private temporary folder" "$label"
  # The moved folder is empty: every converted photo went by descriptor.
  [ -z "$(ls -A tmp/moved 2>/dev/null)" ] || fail "$label: files left in the moved folder: $(ls -A tmp/moved)"
  [ -L "tmp/$folder" ] || fail "$label: the attacker's link was removed or replaced"
done <<'CASES'
link to a folder of the user's own|victim
link to the attacker's pictures|evil
CASES
rm -f hold.png
export TMPDIR="$WORK/tmp"
rm -rf tmp && mkdir tmp

# A full temporary directory (a small file system filled up, where this
# test may mount one): the folder and the system's reason are named, for a
# photo stitch converts and for the plug-in's own temporary file.
mkdir -p full
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=128k tmpfs full 2>/dev/null; then
  cat /dev/zero > full/filler 2>/dev/null || true
  # label | photos | the line on standard error
  while IFS='|' read -r label photos line; do
    # shellcheck disable=SC2086
    expect_code 1 "full TMPDIR, $label" -- env TMPDIR="$WORK/full" "$STITCH" $photos -o never.png
    expect_in err.txt "$line" "full TMPDIR, $label"
    expect_not_in err.txt "/proc/self/fd" "full TMPDIR, $label"
    [ ! -e never.png ] || fail "full TMPDIR, $label: an output was written"
    [ "$(ls -A full)" = filler ] || fail "full TMPDIR, $label: left: $(ls -A full)"
  done <<CASES
a converted photo|a-1.jpg a-2.jpg|stitch: a-1.jpg: cannot write its temporary PNG file in '$WORK/full': No space left on device
the plug-in's file|b-2.png a-3.png|Error: can't write the temporary file in ' $WORK/full/stitch-
the plug-in's file, the reason|b-2.png a-3.png|': No space left on device
CASES
  umount full
else
  echo "full TMPDIR: skipped (no small file system can be mounted here)"
fi

# A temporary folder that cannot be made: said, and nothing starts.
for bad in "$WORK/no/such/folder" "$WORK/a-1.jpg"; do
  expect_code 1 "TMPDIR $bad" -- env TMPDIR="$bad" "$STITCH" a-1.jpg a-2.jpg -o never.png
  expect_in err.txt "stitch: cannot create the private temporary folder in '$bad':" "TMPDIR $bad"
  expect_not_in err.txt "ImageStitching:" "TMPDIR $bad"
  [ ! -e never.png ] || fail "TMPDIR $bad: an output was written"
done

finish
