#!/usr/bin/env bash
# What stitch does with the photos it is given: bad inputs are named with
# their reason before anything starts, folders stand for their photos in
# natural name order, and the temporary PNG files of converted photos never
# outlive the run.
source "$(dirname "$0")/tool_test_lib.sh"

for i in 1 2 3; do
  "$PHOTOS" convert "$EXAMPLE/0$i.png" "good-$i.png" half
  "$PHOTOS" convert "$EXAMPLE/0$i.png" "good-$i.jpg" half
  "$PHOTOS" convert "$EXAMPLE/0$i.png" "good-$i.tif" half
done

# --- Bad inputs: the exact line, exit code 1, no mosaic, nothing left. ---
echo "just text" > notes.jpg
: > empty.png
printf '\377\330' > short.jpg
head -c 20 good-1.png > cut-header.png
head -c 150 good-1.jpg > cut-header.jpg
head -c 100 good-1.tif > cut-header.tif
head -c 20000 good-1.jpg > cut-data.jpg
"$PHOTOS" cut good-1.jpg cut-scan.jpg 40
"$PHOTOS" header 4000 4000 many-samples.tif samples=100
"$PHOTOS" header 40000 30000 huge.png
"$PHOTOS" convert "$EXAMPLE/01.png" cmyk.jpg half samples=cmyk
mkdir -p empty-folder && echo "x" > empty-folder/readme.txt

# label | input | the line on standard error | before the plug-in starts
while IFS='|' read -r label input message early; do
  # The first photo is converted, so a temporary file exists by the time a
  # photo fails in its conversion.
  expect_code 1 "$label" -- "$STITCH" good-1.jpg "$input" -o never.png
  if [ "${message: -1}" = "(" ]; then
    # libtiff's own words follow; their text is the library's.
    expect_in err.txt "stitch: $input: $message" "$label"
  else
    grep -q -x -F -- "stitch: $input: $message" err.txt ||
      { fail "$label: no line 'stitch: $input: $message'"; sed 's/^/  | /' err.txt >&2; }
  fi
  if [ "$early" = yes ]; then
    [ ! -s out.txt ] || fail "$label: the plug-in was loaded"
    [ "$(wc -l < err.txt)" = 1 ] || { fail "$label: more than one line"; sed 's/^/  | /' err.txt >&2; }
  fi
  expect_not_in err.txt "ImageStitching:" "$label"
  [ ! -e never.png ] || fail "$label: an output was written"
  expect_no_temp_files "$label"
done <<'BAD'
missing file|missing.jpg|no such file or folder|yes
a file in place of a folder|good-1.png/x.jpg|cannot be read: Not a directory|yes
not a photo|notes.jpg|not a JPEG, PNG or TIFF file|yes
empty file|empty.png|empty file|yes
cut inside the signature|short.jpg|truncated file (it ends inside its signature)|yes
truncated PNG header|cut-header.png|truncated PNG header|yes
truncated JPEG header|cut-header.jpg|truncated JPEG header|yes
truncated TIFF header|cut-header.tif|damaged or truncated TIFF file (|yes
more pixels than the plug-in holds|huge.png|too large for the plug-in: 40000 x 30000 pixels, more than its limit of 134217728 (IMAGESTITCHING_MAX_PIXELS)|yes
CMYK JPEG|cmyk.jpg|CMYK JPEG files are not supported (save it as RGB)|yes
folder without photos|empty-folder|no JPEG, PNG or TIFF photos in this folder|yes
truncated JPEG data|cut-data.jpg|truncated JPEG file (the picture data stops early)|no
JPEG data cut before a marker|cut-scan.jpg|damaged JPEG file (Corrupt JPEG data: premature end of data segment)|no
more samples than read|many-samples.tif|too large to read: 4000 x 4000 pixels of 100 samples each, more than 536870912 samples|yes
BAD

# Unreadable files, where permissions hold (not for root).
cp good-2.png locked.png && chmod 000 locked.png
if ! cat locked.png >/dev/null 2>&1; then
  expect_code 1 "unreadable" -- "$STITCH" good-1.png locked.png
  expect_in err.txt "stitch: locked.png: cannot be read: Permission denied" "unreadable"
fi
chmod 644 locked.png

# Every bad input is named, not only the first.
expect_code 1 "several bad inputs" -- "$STITCH" notes.jpg good-1.jpg missing.png empty.png
[ "$(cat err.txt)" = "stitch: notes.jpg: not a JPEG, PNG or TIFF file
stitch: missing.png: no such file or folder
stitch: empty.png: empty file" ] || { fail "several bad inputs"; sed 's/^/  | /' err.txt >&2; }

# A converted photo after which the plug-in fails: its temporary file goes.
head -c 300 good-2.png > cut-data.png
expect_code 1 "plug-in fails" -- "$STITCH" good-1.jpg good-2.tif cut-data.png -o never.png
expect_in err.txt "stitch: ImageStitching:FAIL" "plug-in fails"
expect_not_in err.txt "left the temporary file" "plug-in fails"
expect_no_temp_files "plug-in fails"

# --- Folders --------------------------------------------------------------
# Names out of order, numbers of different lengths, other files, a hidden
# photo and a subfolder.
mkdir -p photos/raw
cp good-3.jpg photos/IMG_10.jpg
cp good-1.jpg photos/img_1.JPG
cp good-2.tif photos/IMG_2.tif
cp good-2.jpg photos/.hidden.jpg
echo "notes" > photos/notes.txt
cp good-1.jpg photos/IMG_1.CR2
cp good-1.jpg photos/raw/IMG_5.jpg
expect_code 0 "folder" -- "$STITCH" --crop photos -o folder.png
grep -q -x -F "stitch: photos: 3 photos, in name order: img_1.JPG, IMG_2.tif, IMG_10.jpg (3 other files skipped)" err.txt ||
  { fail "folder: the line that says what was taken"; sed 's/^/  | /' err.txt >&2; }
expect_no_temp_files "folder"
cp out.txt folder-out.txt
# The same as naming the photos in that order: the same mosaic and the same
# lines of the plug-in, which number the sources.
expect_code 0 "folder, named" -- "$STITCH" --crop photos/img_1.JPG photos/IMG_2.tif photos/IMG_10.jpg -o named.png
cmp -s folder.png named.png || fail "folder: not the mosaic of the photos in natural order"
cmp -s folder-out.txt out.txt || fail "folder: not the sources of the photos in natural order"
expect_code 0 "folder, plain order" -- "$STITCH" --crop photos/IMG_10.jpg photos/IMG_2.tif photos/img_1.JPG -o plain.png
cmp -s folder-out.txt out.txt && fail "folder: the order of the photos makes no difference to the test"
# A trailing slash, and a folder beside a file.
expect_code 0 "folder/" -- "$STITCH" -q --crop photos/ -o slash.png
cmp -s folder.png slash.png || fail "folder/: a different mosaic"
expect_code 0 "folder and file" -- "$STITCH" -q good-3.png photos
# A mosaic written into the folder is one of its photos the next time:
# under the same name it would be replaced, a usage error
# (tests/tools/stitch_output_file_test.sh has the cases).
expect_code 0 "mosaic inside" -- "$STITCH" --crop photos -o photos/mosaic.png
expect_code 2 "mosaic inside, again" -- "$STITCH" --crop photos -o photos/mosaic.png
expect_in err.txt "stitch: the output 'photos/mosaic.png' would replace the photo 'photos/mosaic.png' of the input folder 'photos'" "mosaic inside, again"
# Under another name it is one more photo, and the line says so.
expect_code 0 "mosaic inside, other name" -- "$STITCH" -q --crop photos -o photos/mosaic-2.png
expect_code 0 "earlier mosaic taken" -- "$STITCH" --crop photos -o other.png
expect_in err.txt "stitch: photos: 5 photos, in name order: img_1.JPG, IMG_2.tif, IMG_10.jpg, mosaic-2.png, mosaic.png (3 other files skipped)" "earlier mosaic taken"
# A folder of one photo is not enough; a damaged photo in a folder is named.
mkdir -p single && cp good-1.jpg single/
expect_code 2 "one photo" -- "$STITCH" single
expect_in err.txt "stitch: at least two images are needed" "one photo"
mkdir -p damaged && cp good-1.jpg damaged/a.jpg && cp notes.jpg damaged/b.jpg
expect_code 1 "damaged photo in a folder" -- "$STITCH" damaged
expect_in err.txt "stitch: damaged/b.jpg: not a JPEG, PNG or TIFF file" "damaged photo in a folder"

finish
