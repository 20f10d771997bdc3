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

# An unreadable plug-in library is a usage error too.
expect_code 2 "missing plug-in" -- "$STITCH" --plugin "$WORK/none.so" a.png b.png
expect_in err.txt "cannot load the plug-in '$WORK/none.so'" "missing plug-in"
echo "not a library" > fake.so
expect_code 2 "not a library" -- "$STITCH" --plugin="$WORK/fake.so" a.png b.png
expect_in err.txt "cannot load the plug-in" "not a library"
# A library without register_in_engine.
libc="$(ldd "$STITCH" | awk '/libc\.so/ { print $3 }')"
if [ -n "$libc" ]; then
  expect_code 2 "library without the export" -- "$STITCH" --plugin "$libc" a.png b.png
  expect_in err.txt "has no register_in_engine" "library without the export"
fi

# The default plug-in beside the executable loads and registers.
expect_code 1 "default plug-in" -- "$STITCH" "$WORK/none1.png" "$WORK/none2.png"
expect_in out.txt "registered - ImageStitching plug-in" "default plug-in"
expect_no_temp_files "default plug-in"

finish
