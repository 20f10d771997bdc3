#!/usr/bin/env bash
# JPEG and TIFF photos of every kind stitch reads, made from the bundled
# example: a lossless TIFF page gives the very mosaic of the PNG file of the
# same samples, byte for byte, and a JPEG photo the mosaic of its decoded
# pixels.
source "$(dirname "$0")/tool_test_lib.sh"

# Lossless TIFF pages against PNG files of the same samples. 16-bit samples
# carry a pattern in their low byte, alpha varies from pixel to pixel.
while read -r kind settings; do
  make_photos "png-$kind" png 3 $settings
  stitch_photos "png-$kind" png 3
  make_photos "tif-$kind" tif 3 $settings
  stitch_photos "tif-$kind" tif 3
  same_mosaic "tif-$kind" "png-$kind"
done <<'KINDS'
rgb8 samples=rgb bits=8
rgb16 samples=rgb bits=16
gray8 samples=gray bits=8
gray16 samples=gray bits=16
rgba8 samples=rgba bits=8
rgba16 samples=rgba bits=16
graya8 samples=graya bits=8
KINDS
expect_in err.txt "stitch: wrote tif-graya8.png (" "TIFF gray + alpha"

# The same pictures in other TIFF layouts give the same mosaics.
while read -r name twin settings; do
  make_photos "$name" tif 3 $settings
  stitch_photos "$name" tif 3
  same_mosaic "$name" "png-$twin"
done <<'LAYOUTS'
tif-tiled rgb8 samples=rgb bits=8 tiled
tif-planar rgb16 samples=rgb bits=16 planar
tif-tiled-planar rgba8 samples=rgba bits=8 tiled planar
tif-pages rgb8 samples=rgb bits=8 pages=2
LAYOUTS

# PNG, JPEG and TIFF photos mixed in one run.
make_photos jpeg-baseline jpg 3 samples=rgb
expect_code 0 "mixed" -- "$STITCH" png-rgb8-1.png jpeg-baseline-2.jpg tif-rgb8-3.tif -o mixed.png
expect_in err.txt "stitch: ImageStitching:OK" "mixed"
expect_no_temp_files "mixed"

# A JPEG photo left out of the mosaic is named as the user gave it, not by
# its PNG copy in the private folder.
"$FIXTURE" 240 240 8 unrelated.png
"$PHOTOS" convert unrelated.png unrelated.jpg samples=rgb || fail "unrelated.jpg"
expect_code 0 "left-out JPEG" -- "$STITCH" jpeg-baseline-1.jpg unrelated.jpg jpeg-baseline-2.jpg -o left-out.png
expect_in err.txt "Warning: ' unrelated.jpg ' overlaps none of the other pictures and is left out of the mosaic" "left-out JPEG"
expect_not_in err.txt ".png ' overlaps" "left-out JPEG"

# JPEG: a progressive file decodes to the pixels of the baseline one, and
# either stitches to the mosaic of those pixels handed over as PNG files.
stitch_photos jpeg-baseline jpg 3
make_photos jpeg-progressive jpg 3 samples=rgb progressive
stitch_photos jpeg-progressive jpg 3
same_mosaic jpeg-progressive jpeg-baseline
for i in 1 2 3; do "$PHOTOS" upright "jpeg-baseline-$i.jpg" "jpeg-decoded-$i.png" orientation=1; done
stitch_photos jpeg-decoded png 3
same_mosaic jpeg-baseline jpeg-decoded
make_photos jpeg-gray jpg 3 samples=gray
stitch_photos jpeg-gray jpg 3
for i in 1 2 3; do "$PHOTOS" upright "jpeg-gray-$i.jpg" "jpeg-gray-decoded-$i.png" orientation=1; done
stitch_photos jpeg-gray-decoded png 3
same_mosaic jpeg-gray jpeg-gray-decoded

# Resolution: the JFIF density and the TIFF resolution tags become the
# sources' resolution; the mosaic takes the smallest, as for PNG files.
while read -r name ext want settings; do
  make_photos "$name" "$ext" 3 $settings
  stitch_photos "$name" "$ext" 3
  expect_in err.txt "pixels, $want dpi)" "$name"
done <<'RESOLUTIONS'
res-jpeg-inch jpg 300 dpi=300
res-jpeg-cm jpg 150 dpi=150 unit=cm
res-jpeg-none jpg 200 dpi=300 unit=none
res-tiff-inch tif 96 dpi=96
res-tiff-cm tif 254 dpi=254 unit=cm
res-tiff-none tif 200 dpi=72 unit=none
RESOLUTIONS
expect_code 0 "smallest resolution" -- "$STITCH" res-jpeg-inch-1.jpg res-tiff-inch-2.tif res-jpeg-cm-3.jpg -o res.png
expect_in err.txt "pixels, 96 dpi)" "smallest resolution"

finish
