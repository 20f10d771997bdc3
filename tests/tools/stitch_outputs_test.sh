#!/usr/bin/env bash
# The mosaic as PNG, JPEG or TIFF file by the output's extension, read back
# with its size and resolution; --compression and --quality.
source "$(dirname "$0")/tool_test_lib.sh"

# Sources at 300 and 150 dpi: the mosaic has 150.
"$PHOTOS" convert "$EXAMPLE/01.png" a.png half dpi=300
"$PHOTOS" convert "$EXAMPLE/02.png" b.png half dpi=150

expect_code 0 "reference" -- "$STITCH" a.png b.png -o m.png
size="$(grep -o -E 'wrote m.png \([0-9]+ x [0-9]+' err.txt | grep -o -E '[0-9]+ x [0-9]+' | tr -d 'x' | tr -s ' ')"
[ -n "$size" ] || fail "reference: no size"
expect_in err.txt "pixels, 150 dpi)" "reference"

# name | what the file says: format, width, height, dpi
while read -r name format; do
  expect_code 0 "$name" -- "$STITCH" a.png b.png -o "$name"
  expect_in err.txt "stitch: wrote $name (" "$name"
  info="$("$PHOTOS" info "$name")" || fail "$name: cannot be read back"
  [ "$info" = "$format $size 150" ] || [ "$info" = "$format $size 150 deflate" ] ||
    fail "$name: read back as '$info', expected '$format $size 150'"
done <<'NAMES'
out.png PNG
out.PNG PNG
out.jpg JPEG
out.JPEG JPEG
out.tif TIFF
out.tiff TIFF
NAMES
"$PHOTOS" compare out.tif m.png 0 >cmp.txt || fail "TIFF: not the pixels of the PNG mosaic ($(cat cmp.txt))"
"$PHOTOS" compare out.jpg m.png 6 >cmp.txt || fail "JPEG: too far from the PNG mosaic ($(cat cmp.txt))"
"$PHOTOS" info out.tif | grep -q deflate || fail "TIFF: not deflate-compressed"

# PNG levels: the same pixels at every level; 0 stores them plainly, 9 is
# no larger than libpng's default level 6, and the default is level 1.
for level in 0 1 2 3 4 5 6 7 8 9; do
  expect_code 0 "--compression $level" -- "$STITCH" -q --compression "$level" a.png b.png -o "c$level.png"
  "$PHOTOS" compare "c$level.png" m.png 0 >/dev/null || fail "--compression $level: other pixels"
done
cmp -s c1.png m.png || fail "the default is not --compression 1"
# Levels 0 and 1 are made in bands on the job's threads: the same file for
# any number of them.
for level in 0 1; do
  for threads in 1 2 5; do
    expect_code 0 "--compression $level --threads $threads" -- \
      "$STITCH" -q --compression "$level" --threads "$threads" a.png b.png -o t.png
    cmp -s t.png "c$level.png" || fail "--compression $level --threads $threads: another file"
  done
done
if command -v pngcheck >/dev/null; then
  pngcheck -q c0.png c1.png c9.png >cmp.txt || fail "pngcheck: $(cat cmp.txt)"
fi
bytes() { wc -c < "$1"; }
[ "$(bytes c0.png)" -gt "$(bytes c1.png)" ] || fail "--compression 0 is not the largest"
[ "$(bytes c9.png)" -le "$(bytes c6.png)" ] || fail "--compression 9 is larger than 6"
[ "$(bytes c0.png)" -gt $((3 * ${size%% *} * ${size##* })) ] || fail "--compression 0 is compressed"

# TIFF: --compression 0 is not compressed; the pixels stay.
expect_code 0 "TIFF level 0" -- "$STITCH" -q --compression 0 a.png b.png -o plain.tif
"$PHOTOS" info plain.tif | grep -q deflate && fail "TIFF level 0: compressed"
"$PHOTOS" compare plain.tif m.png 0 >/dev/null || fail "TIFF level 0: other pixels"
[ "$(bytes plain.tif)" -gt "$(bytes out.tif)" ] || fail "TIFF level 0 is not larger"

# JPEG quality: the default is 92; a lower quality gives a smaller file.
expect_code 0 "--quality 92" -- "$STITCH" -q --quality 92 a.png b.png -o q92.jpg
cmp -s q92.jpg out.jpg || fail "the default is not --quality 92"
expect_code 0 "--quality=40" -- "$STITCH" -q --quality=40 a.png b.png -o q40.jpg
[ "$(bytes q40.jpg)" -lt "$(bytes q92.jpg)" ] || fail "--quality 40 is not smaller"

# A device that is full (written in place: a device cannot be replaced):
# libpng's message, then stitch's with the system's reason, at a banded
# level and at one through libpng.
if [ -w /dev/full ]; then
  ln -sf /dev/full full.png
  for level in 1 0 6; do
    expect_code 1 "full disk, level $level" -- "$STITCH" -q --compression "$level" a.png b.png -o full.png
    printf 'libpng error: Write Error\nstitch: cannot write %s: No space left on device\n' "'full.png'" >want.txt
    cmp -s err.txt want.txt || { fail "full disk, level $level: other lines"; sed 's/^/  | /' err.txt >&2; }
  done
  rm -f full.png
fi

# Scripts: SavePng takes a level; without one it follows --compression.
cat > save.lua <<'LUA'
local mosaic = assert(ImageStitching(arg[1], arg[2]))
assert(mosaic:SavePng("s-default.png"))
assert(mosaic:SavePng("s9.png", 9))
assert(mosaic:SavePng("s0.png", 0))
local ok, message = pcall(mosaic.SavePng, mosaic, "s10.png", 10)
assert(not ok and message:find("compression level from 0 to 9", 1, true), tostring(message))
LUA
expect_code 0 "SavePng" -- "$STITCH" -q --script save.lua a.png b.png
cmp -s s-default.png m.png || fail "SavePng: without a level not as stitch writes"
cmp -s s9.png c9.png || fail "SavePng: level 9"
cmp -s s0.png c0.png || fail "SavePng: level 0"
[ ! -e s10.png ] || fail "SavePng: level 10 wrote a file"
expect_code 0 "SavePng, --compression 9" -- "$STITCH" -q --compression 9 --script save.lua a.png b.png
cmp -s s-default.png c9.png || fail "SavePng: does not follow --compression"

finish
