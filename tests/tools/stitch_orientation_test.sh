#!/usr/bin/env bash
# Camera orientation. Every photo is stored turned and tagged so that a
# viewer shows it upright; stitch must show it the same way.
# - TIFF pages are lossless: each orientation gives the upright mosaic,
#   byte for byte.
# - JPEG photos are encoded as stored, so their pixels differ a little from
#   the upright ones: the mosaic must equal that of the decoded pixels
#   turned upright by the fixture, and the fixture's turn is checked against
#   the upright photo itself.
# Damaged EXIF data is ignored with a warning.
source "$(dirname "$0")/tool_test_lib.sh"
PHOTOS="$BIN/is_fixture_photos"
EXAMPLE="$IS_SOURCE_DIR/examples/arches_strip"

convert() {
  local name="$1" ext="$2"
  shift 2
  for i in 1 2; do
    "$PHOTOS" convert "$EXAMPLE/0$i.png" "$name-$i.$ext" half "$@" || fail "convert $name: $*"
  done
}

stitch_pair() {
  expect_code 0 "$1" -- "$STITCH" "$1-1.$2" "$1-2.$2" -o "$1.png"
  expect_no_temp_files "$1"
}

same_mosaic() {
  cmp -s "$1.png" "$2.png" || fail "$1 and $2: the mosaics differ"
}

convert upright png
stitch_pair upright png

for k in 1 2 3 4 5 6 7 8; do
  convert "tiff-$k" tif orientation=$k
  stitch_pair "tiff-$k" tif
  same_mosaic "tiff-$k" upright

  convert "jpeg-$k" jpg orientation=$k quality=95
  stitch_pair "jpeg-$k" jpg
  for i in 1 2; do
    "$PHOTOS" upright "jpeg-$k-$i.jpg" "turned-$k-$i.png" orientation=$k
    # The fixture's turn shows the upright photo, up to the JPEG's loss.
    "$PHOTOS" compare "turned-$k-$i.png" "upright-$i.png" 8 >cmp.txt ||
      fail "orientation $k: the fixture's turn is not upright ($(cat cmp.txt))"
  done
  stitch_pair "turned-$k" png
  same_mosaic "jpeg-$k" "turned-$k"
done

# The tag in big-endian EXIF data reads the same.
convert jpeg-6-big jpg orientation=6 quality=95 exif=bigendian
stitch_pair jpeg-6-big jpg
same_mosaic jpeg-6-big jpeg-6

# Damaged EXIF data, or a value outside 1-8: a warning naming the file, and
# the photo is used as stored.
for kind in damaged value9; do
  convert "exif-$kind" jpg orientation=1 quality=95 exif=$kind
  stitch_pair "exif-$kind" jpg
  for i in 1 2; do
    expect_in err.txt "stitch: exif-$kind-$i.jpg: warning: damaged EXIF data ignored (the photo is not turned)" "EXIF $kind"
  done
  same_mosaic "exif-$kind" jpeg-1
  expect_code 0 "EXIF $kind, quiet" -- "$STITCH" -q "exif-$kind-1.jpg" "exif-$kind-2.jpg" -o quiet.png
  [ ! -s err.txt ] || fail "EXIF $kind: a warning with --quiet"
done

finish
