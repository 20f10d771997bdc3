#!/usr/bin/env bash
# stitch.exe under Wine against the Linux stitch, case by case: exit code,
# standard output (line ends aside), the status and progress lines on
# standard error, and the mosaic's bytes must be equal. PNG photos, then
# JPEG and TIFF photos (camera orientations, progressive JPEG, 16-bit,
# tiled and planar TIFF, a folder of them) with PNG, JPEG and TIFF
# mosaics. Then non-ASCII file names on the command line, which reach
# stitch.exe as UTF-16.
#
#   compare_with_linux.sh LINUX_BIN WINDOWS_BIN WORK_DIR [SAMPLES_DIR]
#
# LINUX_BIN also holds is_fixture_photos, which makes the JPEG and TIFF
# photos from the bundled examples.
# The bundled examples always run; the sample sets run when SAMPLES_DIR
# holds them. Wine must be set up by the caller (WINEPREFIX, WINEARCH).
set -euo pipefail
# Absolute, since some cases run from folders of their own.
linux="$(cd "$1" && pwd)"
windows="$(cd "$2" && pwd)"
work="$3"
samples="${4:-}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$work"
mkdir -p "$work"
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}

# The mosaic's format in the cases that follow: png, jpg or tif.
mosaic=png

# Runs one program on one case: NAME PROGRAM... ARGS; leaves
# NAME.{rc,out,err} and the mosaic NAME.$mosaic.
run_case() {
  local name="$1"
  shift
  set +e
  "$@" -o "$work/$name.$mosaic" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  set -e
  tr -d '\r' <"$work/$name.out" >"$work/$name.out.txt"
  # The line naming the output file differs by path; everything else on
  # standard error (progress, statuses, the plug-in's own lines) is compared.
  tr -d '\r' <"$work/$name.err" | grep -v '^stitch: wrote ' >"$work/$name.err.txt" || true
}

compare_case() {
  local label="$1"
  shift
  local name="${label//[^A-Za-z0-9_-]/_}"
  run_case "$name.linux" "$linux/stitch" "$@"
  run_case "$name.windows" wine "$windows/stitch.exe" "$@"
  local problems=()
  cmp -s "$work/$name.linux.rc" "$work/$name.windows.rc" ||
    problems+=("exit code $(cat "$work/$name.linux.rc") on Linux, $(cat "$work/$name.windows.rc") on Windows")
  cmp -s "$work/$name.linux.out.txt" "$work/$name.windows.out.txt" || problems+=("standard output")
  cmp -s "$work/$name.linux.err.txt" "$work/$name.windows.err.txt" || problems+=("status lines")
  if [ -f "$work/$name.linux.$mosaic" ] || [ -f "$work/$name.windows.$mosaic" ]; then
    cmp -s "$work/$name.linux.$mosaic" "$work/$name.windows.$mosaic" || problems+=("mosaic bytes")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "same on Windows: $label (exit $(cat "$work/$name.linux.rc"))"
    pass
  else
    fail "$label differs: ${problems[*]} (see $work/$name.*)"
  fi
}

# Every folder of 01.png, 02.png, ... with and without auto-crop, with
# the exposure gains and the largest covered rectangle, and cropped with
# the refinement (the options table's refine).
compare_set() {
  local label="$1" dir="$2"
  local photos=("$dir"/0*.png)
  compare_case "$label" "${photos[@]}"
  compare_case "$label --crop" --crop "${photos[@]}"
  compare_case "$label --exposure --crop=largest" --exposure --crop=largest "${photos[@]}"
  compare_case "$label --crop --refine" --crop --refine "${photos[@]}"
}

for dir in "$root"/examples/*/; do
  [ -f "$dir/01.png" ] || continue
  compare_set "examples/$(basename "$dir")" "$dir"
done

if [ -n "$samples" ] && [ -d "$samples/arches_strip" ]; then
  for set in arches_strip arches_portrait petra; do
    if [ -d "$samples/$set" ]; then
      compare_set "samples/$set" "$samples/$set"
    else
      echo "skipped: samples/$set (not in $samples)"
    fi
  done
  # Sources in reverse order, and a picture that matches nothing.
  compare_case "samples/arches_strip reversed" \
    "$samples/arches_strip/03.png" "$samples/arches_strip/02.png" "$samples/arches_strip/01.png"
  compare_case "samples mixed --crop" --crop "$samples/arches_portrait/01.png" \
    "$samples/arches_strip/01.png" "$samples/arches_portrait/02.png"
else
  echo "skipped: the sample sets (arches_strip, arches_portrait, petra): no samples folder found${samples:+ at $samples}"
fi

# A mosaic over 100 megapixels: two strips of a texture made at a
# twentieth of its size, 10100 x 2000 and 2000 x 10100 pixels, overlapping
# in one corner, so the canvas (10102 x 10100, a 408 MB block in the 32-bit
# DLL) and its mask, the temporary file and the bitmap read back are those
# of a large job while the photos hold 40 megapixels and the files a few
# hundred kilobytes.
large="$work/large"
mkdir -p "$large"
if "$linux/is_fixture_png" --zoom 20 10100 10100 5 "$large/strip-1.png=0,0,10100,2000" \
     "$large/strip-2.png=0,0,2000,10100"; then
  compare_case "a 102-megapixel mosaic" "$large/strip-1.png" "$large/strip-2.png"
  # The size from the PNG header of the mosaic: width and height, big-endian.
  read -r width height < <(od -An -tu1 -j16 -N8 "$work/a_102-megapixel_mosaic.linux.png" |
                           awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  if [ "$((width * height))" -le 100000000 ]; then
    fail "the large mosaic has only $width x $height pixels"
  fi
else
  fail "the strips of the large mosaic could not be made"
fi

# JPEG and TIFF photos, which stitch decodes itself (libjpeg-turbo and
# libtiff, cross-built for stitch.exe) and hands to the plug-in as PNG
# files; camera orientations are turned before stitching. Made from the
# first bundled example by the Linux fixture.
example="$(find "$root/examples" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)"
fixture="$linux/is_fixture_photos"
if [ -n "$example" ] && [ -x "$fixture" ]; then
  photo_dir="$work/photos"
  mkdir -p "$photo_dir"
  originals=("$example"/0*.png)
  # One file per line: name, source index, then the fixture's settings.
  while read -r file index settings; do
    # shellcheck disable=SC2086  # the settings are separate words
    "$fixture" convert "${originals[$index]}" "$photo_dir/$file" $settings
  done <<'PHOTOS'
jpeg-1.jpg 0 orientation=6 dpi=300
jpeg-2.jpg 1 progressive orientation=3
jpeg-3.jpg 2 orientation=8 exif=bigendian quality=80
tiff-1.tif 0 bits=16 samples=rgba orientation=5
tiff-2.tif 1 tiled orientation=2 unit=cm dpi=100
tiff-3.tif 2 planar samples=gray orientation=7
damaged-exif.jpg 1 exif=damaged
PHOTOS
  for mosaic in png jpg tif; do
    compare_case "JPEG photos to $mosaic" --crop "$photo_dir"/jpeg-{1,2,3}.jpg
    compare_case "TIFF photos to $mosaic" "$photo_dir"/tiff-{1,2,3}.tif
  done
  mosaic=jpg
  compare_case "mixed photos, damaged EXIF, --quality 70" --quality 70 \
    "$photo_dir/tiff-1.tif" "$photo_dir/damaged-exif.jpg" "${originals[2]}"
  mosaic=tif
  compare_case "mixed photos --compression 6" --compression 6 \
    "$photo_dir/jpeg-1.jpg" "$photo_dir/tiff-2.tif" "$photo_dir/jpeg-3.jpg"
  mosaic=png
  mkdir -p "$work/folder"
  cp "$photo_dir"/jpeg-3.jpg "$work/folder/IMG_10.JPG"
  cp "$photo_dir"/tiff-2.tif "$work/folder/IMG_2.tiff"
  cp "${originals[0]}" "$work/folder/img_1.png"
  touch "$work/folder/notes.txt" "$work/folder/.hidden.jpg"
  compare_case "a folder of photos" --crop "$work/folder"
else
  echo "skipped: JPEG and TIFF photos (no $fixture)"
fi

# examples/batch.lua lists its folders through stitch's ListFolder: the
# same photos in the same (natural) order on both systems, here in a folder
# with a non-ASCII name.
if [ -n "$example" ]; then
  folder="Fotos-Ünïcødé"
  batch_photos=("$example"/0*.png)
  for side in linux windows; do
    mkdir -p "$work/batch-$side/$folder"
    for i in "${!batch_photos[@]}"; do
      cp "${batch_photos[$i]}" "$work/batch-$side/$folder/IMG_$((i + 9)).png"
    done
  done
  set +e
  (cd "$work/batch-linux" &&
   "$linux/stitch" -q --script "$root/examples/batch.lua" --crop "$folder" >out 2>err)
  linux_code=$?
  (cd "$work/batch-windows" &&
   wine "$windows/stitch.exe" -q --script "$root/examples/batch.lua" --crop "$folder" >out 2>err)
  windows_code=$?
  set -e
  tr -d '\r' <"$work/batch-windows/out" >"$work/batch-windows/out.txt"
  if [ $linux_code -ne 0 ] || [ $windows_code -ne 0 ]; then
    fail "examples/batch.lua: exit $linux_code on Linux, $windows_code on Windows"
  elif ! cmp -s "$work/batch-linux/out" "$work/batch-windows/out.txt"; then
    fail "examples/batch.lua: standard output differs (see $work/batch-*/out)"
  elif ! cmp -s "$work/batch-linux/$folder-mosaic.png" "$work/batch-windows/$folder-mosaic.png"; then
    fail "examples/batch.lua: the mosaics differ"
  else
    echo "same on Windows: examples/batch.lua on a folder"
    pass
  fi
fi

# Non-ASCII names typed on the command line: Wine hands them to stitch.exe
# as UTF-16, the way a Windows console does; stitch passes them to the
# plug-in and to libtiff and libjpeg as UTF-8 (libtiff through its wide
# open). The result must be the mosaic of the ASCII names:
#   compare_unicode LABEL REFERENCE OPTIONS... -- PHOTOS...
compare_unicode() {
  local label="$1" reference="$2"
  shift 2
  local options=()
  while [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  shift
  local unicode="$work/фото-日本" names=() i=0 photo
  mkdir -p "$unicode"
  for photo in "$@"; do
    i=$((i + 1))
    cp "$photo" "$unicode/Bild-$i-Ünïcødé-€.${photo##*.}"
    names+=("$unicode/Bild-$i-Ünïcødé-€.${photo##*.}")
  done
  local output="$unicode/mosaïque-全景.${reference##*.}" code
  set +e
  wine "$windows/stitch.exe" "${options[@]}" -o "$output" "${names[@]}" >"$work/unicode.out" 2>"$work/unicode.err"
  code=$?
  set -e
  if [ $code -ne 0 ]; then
    fail "$label: exit $code ($(tr -d '\r' <"$work/unicode.err" | tail -n 3 | tr '\n' ' '))"
  elif ! cmp -s "$output" "$reference"; then
    fail "$label: the mosaic differs from the one of the ASCII names"
  elif ! tr -d '\r' <"$work/unicode.err" | grep -qF "${output##*/}"; then
    fail "$label: the output name is not reported as given"
  else
    echo "$label: same mosaic"
    pass
  fi
}

if [ -n "$example" ]; then
  compare_unicode "non-ASCII names on the command line" \
    "$work/examples_$(basename "$example")_--crop.windows.png" --crop -- "$example"/0*.png
fi
if [ -n "$example" ] && [ -x "$fixture" ]; then
  compare_unicode "non-ASCII names of JPEG and TIFF files" \
    "$work/mixed_photos_--compression_6.windows.tif" --compression 6 -- \
    "$photo_dir/jpeg-1.jpg" "$photo_dir/tiff-2.tif" "$photo_dir/jpeg-3.jpg"
fi

echo "stitch.exe compared with Linux: $passed passed, $failed failed"
[ $failed -eq 0 ]
