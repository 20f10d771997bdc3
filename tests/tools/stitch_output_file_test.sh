#!/usr/bin/env bash
# What stitch does to the file it writes: never truncated in place, so a
# full or failing disk and Ctrl-C during the write keep the old file and
# leave no partial one; a missing or read-only folder is found before the
# job; an output that is one of the photos (by any name, through a link, or
# as a photo of an input folder) is a usage error. The faults during the
# write come from a preloaded fsync (fault_shim.c), a full disk from a
# small file system where the test may mount one.
source "$(dirname "$0")/tool_test_lib.sh"

SHIM="$BIN/is_fault_shim.so"
"$PHOTOS" convert "$EXAMPLE/01.png" a.png half
"$PHOTOS" convert "$EXAMPLE/02.png" b.png half
expect_code 0 "reference" -- "$STITCH" -q a.png b.png -o reference.png
expect_code 0 "reference JPEG" -- "$STITCH" -q a.png b.png -o reference.jpg
expect_code 0 "reference TIFF" -- "$STITCH" -q a.png b.png -o reference.tif
umask 022

# Nothing but the named files in FOLDER (no partial mosaic beside them).
expect_only() {
  local label="$1" folder="$2"
  shift 2
  local left
  left="$(cd "$folder" && ls -A | sort | tr '\n' ' ')"
  [ "$left" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ] || fail "$label: in $folder: $left"
}

# --- Written: a new file, a file replaced, a file through a link. ---------
mkdir -p out
expect_code 0 "new file" -- "$STITCH" -q a.png b.png -o out/new.png
cmp -s out/new.png reference.png || fail "new file: not the mosaic"
[ "$(stat -c %a out/new.png)" = 644 ] || fail "new file: mode $(stat -c %a out/new.png), expected 644"
echo "old" > out/old.png && chmod 640 out/old.png
expect_code 0 "replaced" -- "$STITCH" -q a.png b.png -o out/old.png
cmp -s out/old.png reference.png || fail "replaced: not the mosaic"
[ "$(stat -c %a out/old.png)" = 640 ] || fail "replaced: mode $(stat -c %a out/old.png), expected 640"
mkdir -p real && echo "old" > real/target.png && ln -sf ../real/target.png out/link.png
expect_code 0 "through a link" -- "$STITCH" -q a.png b.png -o out/link.png
[ -L out/link.png ] || fail "through a link: the link was replaced"
cmp -s real/target.png reference.png || fail "through a link: the file it leads to is not the mosaic"
expect_only "written" out link.png new.png old.png
expect_only "written" real target.png
expect_no_temp_files "written"

# --- Faults during the write: the old file stays, nothing is left. --------
# label | IS_FAULT | exit code | the line on standard error
if [ -f "$SHIM" ]; then
  while IFS='|' read -r label fault want line; do
    for ext in png jpg tif; do
      echo "old" > "out/m.$ext"
      expect_code "$want" "$label ($ext)" -- env LD_PRELOAD="$SHIM" IS_FAULT="$fault" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" "$STITCH" a.png b.png -o "out/m.$ext"
      expect_in err.txt "$line" "$label ($ext)"
      [ "$(cat "out/m.$ext")" = old ] || fail "$label ($ext): the old file was changed"
      expect_only "$label ($ext)" out "m.$ext" link.png new.png old.png
      expect_no_temp_files "$label ($ext)"
      rm -f "out/m.$ext"
    done
  done <<'FAULTS'
failing disk|eio|1|': Input/output error
Ctrl-C during the write|interrupt|130|stitch: cancelled
two Ctrl-C during the write|quit|130|stitch: interrupted
FAULTS
fi

# A full disk: a small file system filled up after the old file (where
# this test may mount one).
mkdir -p full
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=256k tmpfs full 2>/dev/null; then
  for ext in png jpg tif; do
    head -c 1000 "reference.$ext" > "full/m.$ext"
    cp "full/m.$ext" old-copy
    cat /dev/zero > full/filler 2>/dev/null || true
    expect_code 1 "full disk ($ext)" -- "$STITCH" -q a.png b.png -o "full/m.$ext"
    expect_in err.txt "stitch: cannot write 'full/m.$ext': No space left on device" "full disk ($ext)"
    cmp -s "full/m.$ext" old-copy || fail "full disk ($ext): the old file was changed"
    expect_only "full disk ($ext)" full "m.$ext" filler
    rm -f "full/m.$ext" full/filler
  done
  umount full
else
  echo "full disk: skipped (no small file system can be mounted here)"
fi

# --- Folders that cannot take the mosaic: said before the job starts. -----
mkdir -p ro && echo "old" > ro/m.png
# As root the folder is a read-only file system, which the existing file is
# on too; as another user the folder alone is closed, and the file itself
# could still be written.
readonly_reason="Permission denied"
existing_reason="the folder 'ro': Permission denied"
if [ "$(id -u)" = 0 ]; then
  if mount -t tmpfs -o size=64k tmpfs ro 2>/dev/null; then
    echo "old" > ro/m.png && mount -o remount,ro ro
    readonly_reason="Read-only file system"
    existing_reason="$readonly_reason"
  else
    readonly_reason=""
    existing_reason=""
  fi
else
  chmod 555 ro
fi
mkdir -p folder.png
# label | output | the reason after "stitch: cannot write 'OUTPUT': "
while IFS='|' read -r label output reason; do
  [ -n "$reason" ] || continue
  expect_code 1 "$label" -- "$STITCH" a.png b.png -o "$output"
  grep -q -x -F -- "stitch: cannot write '$output': $reason" err.txt ||
    { fail "$label: no line 'stitch: cannot write '$output': $reason'"; sed 's/^/  | /' err.txt >&2; }
  [ ! -s out.txt ] || fail "$label: the plug-in was loaded"
done <<CASES
missing folder|no/such/m.png|the folder 'no/such': No such file or directory
missing folder, JPEG|no/such/m.jpg|the folder 'no/such': No such file or directory
a file for a folder|a.png/m.tif|Not a directory
read-only folder|ro/new.png|the folder 'ro': $readonly_reason
read-only folder, existing file|ro/m.png|$existing_reason
a folder for the file|folder.png|it is a folder
CASES
[ "$(cat ro/m.png)" = old ] || fail "read-only folder: the old file was changed"
if mountpoint -q ro; then umount ro; else chmod 755 ro; fi

# --- An output that is one of the photos: a usage error, photos kept. -----
mkdir -p photos && cp a.png photos/01.png && cp b.png photos/02.png
ln -sf a.png link-to-a.png && ln -f b.png hard-to-b.png
cp a.png a-before.png
# label | output | the images | the photo it names
while IFS='|' read -r label output images photo; do
  # shellcheck disable=SC2086
  expect_code 2 "$label" -- "$STITCH" -o "$output" $images
  expect_in err.txt "stitch: the output '$output' would replace $photo" "$label"
  [ ! -s out.txt ] || fail "$label: the plug-in was loaded"
done <<'CASES'
the same name|a.png|a.png b.png|the input photo 'a.png'
another spelling|./photos/../a.png|a.png b.png|the input photo 'a.png'
through a link|link-to-a.png|b.png a.png|the input photo 'a.png'
a hard link|hard-to-b.png|a.png b.png|the input photo 'b.png'
a photo of a folder|photos/01.png|photos|the photo 'photos/01.png' of the input folder 'photos'
CASES
cmp -s a.png a-before.png || fail "an input photo was changed"
cmp -s photos/01.png a-before.png || fail "a photo of the folder was changed"
# A new name in the folder is no photo of it: written, and refused the
# next time, when it is one.
expect_code 0 "new mosaic in the folder" -- "$STITCH" -q photos -o photos/mosaic.png
expect_code 2 "new mosaic in the folder, again" -- "$STITCH" -q photos -o photos/mosaic.png
expect_in err.txt "would replace the photo 'photos/mosaic.png' of the input folder 'photos'" "again"

finish
