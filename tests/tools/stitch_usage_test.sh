#!/usr/bin/env bash
# Command-line errors and their exit codes, help and version.
source "$(dirname "$0")/tool_test_lib.sh"

expect_code 0 "--help" -- "$STITCH" --help
expect_in out.txt "Usage: stitch [options] IMAGE IMAGE..." "--help"
expect_in out.txt "--script FILE" "--help"
expect_code 0 "-h" -- "$STITCH" -h
expect_in out.txt "Usage:" "-h"
expect_code 0 "--version" -- "$STITCH" --version
grep -q -E '^stitch [0-9]+\.[0-9]+\.[0-9]+$' out.txt || fail "--version: $(cat out.txt)"

expect_code 2 "no images" -- "$STITCH"
expect_in err.txt "at least two images are needed" "no images"
expect_code 2 "one image" -- "$STITCH" a.png
expect_in err.txt "at least two images are needed" "one image"
expect_in err.txt "Try 'stitch --help'" "one image"
expect_code 2 "unknown option" -- "$STITCH" --frobnicate a.png b.png
expect_in err.txt "unknown option '--frobnicate'" "unknown option"
expect_code 2 "short unknown option" -- "$STITCH" -x a.png b.png
expect_code 2 "-o without a file" -- "$STITCH" a.png b.png -o
expect_in err.txt "needs a file name" "-o without a file"
expect_code 2 "--script without a file" -- "$STITCH" --script
expect_code 2 "images with --script" -- "$STITCH" a.png --script x.lua
expect_code 2 "--crop with --script" -- "$STITCH" --crop --script x.lua
expect_code 2 "--exposure with --script" -- "$STITCH" --exposure --script x.lua
expect_code 2 "--refine with --script" -- "$STITCH" --refine --script x.lua
expect_code 2 "--crop= of an unknown rule" -- "$STITCH" --crop=big a.png b.png
expect_in err.txt "--crop= takes greedy or largest" "--crop= of an unknown rule"
for count in 0 65 -1 x 2x ""; do
  expect_code 2 "--threads '$count'" -- "$STITCH" --threads "$count" a.png b.png
  expect_in err.txt "--threads needs a number of threads from 1 to 64" "--threads '$count'"
done
expect_code 2 "--threads without a count" -- "$STITCH" a.png b.png --threads

# An unreadable plug-in library is a usage error too (once the photos
# have passed their checks).
"$FIXTURE" 400 240 7 left.png=0,0,260,240 right.png=140,0,260,240
expect_code 2 "missing plug-in" -- "$STITCH" --plugin "$WORK/none.so" left.png right.png
expect_in err.txt "cannot load the plug-in '$WORK/none.so'" "missing plug-in"
echo "not a library" > fake.so
expect_code 2 "not a library" -- "$STITCH" --plugin="$WORK/fake.so" left.png right.png
expect_in err.txt "cannot load the plug-in" "not a library"
# A library without register_in_engine.
libc="$(ldd "$STITCH" | awk '/libc\.so/ { print $3 }')"
if [ -n "$libc" ]; then
  expect_code 2 "library without the export" -- "$STITCH" --plugin "$libc" left.png right.png
  expect_in err.txt "has no register_in_engine" "library without the export"
fi

# The default plug-in beside the executable loads and registers.
expect_code 0 "default plug-in" -- "$STITCH" left.png right.png
expect_in out.txt "registered - ImageStitching plug-in" "default plug-in"
expect_no_temp_files "default plug-in"

# The output's format follows its extension; the settings must fit it.
expect_code 2 "unknown output format" -- "$STITCH" left.png right.png -o mosaic.bmp
expect_in err.txt "stitch: cannot tell the format of 'mosaic.bmp': name the output .png, .jpg, .jpeg, .tif or .tiff" "unknown output format"
expect_code 2 "no extension" -- "$STITCH" left.png right.png -o mosaic
expect_in err.txt "cannot tell the format of 'mosaic'" "no extension"
for bad in -1 10 x 1.5 ""; do
  expect_code 2 "--compression $bad" -- "$STITCH" --compression="$bad" left.png right.png
  expect_in err.txt "stitch: --compression needs a level from 0 to 9" "--compression $bad"
done
expect_code 2 "--compression without a value" -- "$STITCH" left.png right.png --compression
for bad in 0 101 high; do
  expect_code 2 "--quality $bad" -- "$STITCH" --quality "$bad" left.png right.png -o m.jpg
  expect_in err.txt "stitch: --quality needs a value from 1 to 100" "--quality $bad"
done
expect_code 2 "--quality for PNG" -- "$STITCH" --quality 80 left.png right.png
expect_in err.txt "stitch: --quality applies to JPEG output only" "--quality for PNG"
if "$STITCH" --help | grep -q "PNG files only"; then
  expect_code 2 "JPEG in a PNG-only build" -- "$STITCH" left.png right.png -o m.jpg
  expect_in err.txt "stitch: this build of stitch writes PNG files only" "JPEG in a PNG-only build"
else
  expect_code 2 "--compression for JPEG" -- "$STITCH" --compression 3 left.png right.png -o m.jpg
  expect_in err.txt "stitch: --compression applies to PNG and TIFF output (use --quality for JPEG)" "--compression for JPEG"
fi
expect_code 2 "--quality with --script" -- "$STITCH" --quality 80 --script x.lua
[ ! -e mosaic.bmp ] && [ ! -e m.jpg ] || fail "an output was written after a usage error"

finish
