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

make_photos upright png 2
stitch_photos upright png 2

for k in 1 2 3 4 5 6 7 8; do
  make_photos "tiff-$k" tif 2 orientation=$k
  stitch_photos "tiff-$k" tif 2
  same_mosaic "tiff-$k" upright

  make_photos "jpeg-$k" jpg 2 orientation=$k quality=95
  stitch_photos "jpeg-$k" jpg 2
  for i in 1 2; do
    "$PHOTOS" upright "jpeg-$k-$i.jpg" "turned-$k-$i.png" orientation=$k
    # The fixture's turn shows the upright photo, up to the JPEG's loss.
    "$PHOTOS" compare "turned-$k-$i.png" "upright-$i.png" 8 >cmp.txt ||
      fail "orientation $k: the fixture's turn is not upright ($(cat cmp.txt))"
  done
  stitch_photos "turned-$k" png 2
  same_mosaic "jpeg-$k" "turned-$k"
done

# The tag in big-endian EXIF data reads the same.
make_photos jpeg-6-big jpg 2 orientation=6 quality=95 exif=bigendian
stitch_photos jpeg-6-big jpg 2
same_mosaic jpeg-6-big jpeg-6

# Damaged EXIF data, or a value outside 1-8: a warning naming the file, and
# the photo is used as stored.
for kind in damaged value9; do
  make_photos "exif-$kind" jpg 2 orientation=1 quality=95 exif=$kind
  stitch_photos "exif-$kind" jpg 2
  for i in 1 2; do
    expect_in err.txt "stitch: exif-$kind-$i.jpg: warning: damaged EXIF data ignored (the photo is not turned)" "EXIF $kind"
  done
  same_mosaic "exif-$kind" jpeg-1
  expect_code 0 "EXIF $kind, quiet" -- "$STITCH" -q "exif-$kind-1.jpg" "exif-$kind-2.jpg" -o quiet.png
  [ ! -s err.txt ] || fail "EXIF $kind: a warning with --quiet"
done

finish
