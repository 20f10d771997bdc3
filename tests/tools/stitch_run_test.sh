#!/usr/bin/env bash
# Stitching from the command line: progress lines when standard error is no
# terminal, the mosaic written, --quiet, --crop, and the failures.
source "$(dirname "$0")/tool_test_lib.sh"

# Two overlapping crops of one scene at 300 and 150 dpi, and a picture that
# matches neither.
"$FIXTURE" 400 240 7 left.png=0,0,260,240,300 right.png=140,0,260,240,150
"$FIXTURE" 240 240 8 other.png

# Success: one plain line per progress change, then the status.
expect_code 0 "stitch" -- "$STITCH" left.png right.png -o out.png
[ -s out.png ] || fail "stitch: out.png not written"
head -c 8 out.png | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "stitch: out.png is no PNG"
grep -q -E '^stitch: +[0-9]+% (loading|matching|registering|composing|writing)$' err.txt ||
  fail "stitch: no progress lines"
expect_in err.txt "stitch:  15% loading" "stitch"
expect_in err.txt "stitch: 100% writing" "stitch"
expect_in err.txt "stitch: ImageStitching:OK" "stitch"
expect_in err.txt "stitch: wrote out.png (" "stitch"
expect_in err.txt "150 dpi)" "stitch"
expect_not_in err.txt "left the temporary file" "stitch"
# Progress only grows, one line per value.
grep -o -E '^stitch: +[0-9]+%' err.txt | grep -o -E '[0-9]+' > percents.txt
sort -n -u percents.txt | diff -q - percents.txt >/dev/null || fail "stitch: progress not increasing"
# The plug-in's diagnostics stay on standard output.
expect_in out.txt "registered - ImageStitching plug-in" "stitch"
expect_in out.txt "features_number[0]:" "stitch"
expect_no_temp_files "stitch"
full_size="$(grep -o -E 'wrote out.png \([0-9]+ x [0-9]+' err.txt | grep -o -E '[0-9]+ x [0-9]+')"
grep -v '^stitch: wrote ' err.txt >plain-err.txt
cp out.txt plain-out.txt

# --refine: the same lines on both streams, another mosaic.
expect_code 0 "--refine" -- "$STITCH" --refine left.png right.png -o refined.png
grep -v '^stitch: wrote ' err.txt | diff -q - plain-err.txt >/dev/null || fail "--refine: other lines on standard error"
diff -q out.txt plain-out.txt >/dev/null || fail "--refine: other lines on standard output"
cmp -s out.png refined.png && fail "--refine: the plain mosaic"

# --quiet: errors only, so a good run prints nothing, neither stitch's lines
# on standard error nor the plug-in's on standard output; the output goes to
# mosaic.png by default.
expect_code 0 "--quiet" -- "$STITCH" -q left.png right.png
[ -s mosaic.png ] || fail "--quiet: mosaic.png not written"
[ ! -s err.txt ] || { fail "--quiet: standard error not empty"; sed 's/^/  | /' err.txt >&2; }
[ ! -s out.txt ] || { fail "--quiet: standard output not empty"; sed 's/^/  | /' out.txt >&2; }
cmp -s out.png mosaic.png || fail "--quiet: a different mosaic"

# --crop gives a mosaic no larger than the uncropped one.
expect_code 0 "--crop" -- "$STITCH" --crop left.png right.png --output=crop.png
crop_size="$(grep -o -E 'wrote crop.png \([0-9]+ x [0-9]+' err.txt | grep -o -E '[0-9]+ x [0-9]+')"
read -r fw _ fh <<<"$full_size"
read -r cw _ ch <<<"$crop_size"
if [ -z "${cw:-}" ] || [ "$cw" -gt "$fw" ] || [ "$ch" -gt "$fh" ]; then
  fail "--crop: $crop_size is not within $full_size"
fi
expect_no_temp_files "--crop"

# --crop=largest keeps at least the area of --crop; with --exposure too.
expect_code 0 "--crop=largest" -- "$STITCH" --crop=largest --exposure left.png right.png -o largest.png
largest_size="$(grep -o -E 'wrote largest.png \([0-9]+ x [0-9]+' err.txt | grep -o -E '[0-9]+ x [0-9]+')"
read -r lw _ lh <<<"$largest_size"
if [ -z "${lw:-}" ] || [ $((lw * lh)) -lt $((cw * ch)) ] || [ "$lw" -gt "$fw" ] || [ "$lh" -gt "$fh" ]; then
  fail "--crop=largest: $largest_size against $crop_size of --crop, $full_size uncropped"
fi

# A photo that overlaps neither of the others is named on standard error;
# the mosaic of the other two is written all the same.
expect_code 0 "left out" -- "$STITCH" left.png other.png right.png -o three.png
expect_in err.txt "Warning: ' other.png ' overlaps none of the other pictures and is left out of the mosaic" "left out"
expect_in err.txt "stitch: ImageStitching:OK" "left out"
cmp -s out.png three.png || fail "left out: not the mosaic of the two"
[ "$(grep -c 'left out' err.txt)" = 1 ] || fail "left out: more than one photo named"

# On a terminal: one bar redrawn in place, lifted off its line around the
# plug-in's own lines. A pseudo-terminal comes from util-linux's script.
if command -v script >/dev/null 2>&1; then
  script -qec "'$STITCH' left.png right.png -o tty.png" /dev/null >tty.txt 2>&1 ||
    fail "terminal: exit code $?"
  [ -s tty.png ] || fail "terminal: tty.png not written"
  expect_in tty.txt "$(printf '\rloading     [####')" "terminal"
  expect_in tty.txt "$(printf '\rwriting     [##############################] 100%%')" "terminal"
  expect_in tty.txt "$(printf '\r\033[Kscrs' | sed 's/scrs/scRs/')" "terminal"
  expect_not_in tty.txt "% loading" "terminal"
  expect_in tty.txt "stitch: ImageStitching:OK" "terminal"
  expect_no_temp_files "terminal"
fi

# A missing file is found before anything starts: one line names it, exit
# code 1, and the plug-in is not even loaded.
expect_code 1 "missing file" -- "$STITCH" left.png "$WORK/missing.png" -o never.png
[ "$(cat err.txt)" = "stitch: $WORK/missing.png: no such file or folder" ] ||
  { fail "missing file: standard error"; sed 's/^/  | /' err.txt >&2; }
[ ! -s out.txt ] || fail "missing file: the plug-in was loaded"
[ ! -e never.png ] || fail "missing file: an output was written"
expect_no_temp_files "missing file"
# Even with --quiet the failure is reported.
expect_code 1 "missing file, quiet" -- "$STITCH" -q left.png "$WORK/missing.png"
expect_in err.txt "missing.png: no such file or folder" "missing file, quiet"

# A source the plug-in cannot read after all (a PNG file whose image data
# is damaged past its header): the plug-in's own lines, the FAIL status.
head -c 200 right.png > cut.png
expect_code 1 "damaged data" -- "$STITCH" left.png cut.png -o never.png
expect_in err.txt "stitch: ImageStitching:FAIL" "damaged data"
expect_in err.txt "stitching failed" "damaged data"
[ ! -e never.png ] || fail "damaged data: an output was written"
expect_no_temp_files "damaged data"

# Pictures that do not overlap: the message says so.
expect_code 1 "no match" -- "$STITCH" left.png other.png
expect_in err.txt "##err_no_matching_images##" "no match"
expect_in err.txt "stitch: ImageStitching:FAIL" "no match"
expect_in err.txt "no pair of the images overlaps enough to match" "no match"
expect_no_temp_files "no match"

# An output that cannot be written.
expect_code 1 "unwritable output" -- "$STITCH" left.png right.png -o "$WORK/no/such/dir/m.png"
expect_in err.txt "cannot write '$WORK/no/such/dir/m.png'" "unwritable output"

finish
