#!/usr/bin/env bash
# The largest job of the 32-bit Windows DLL, under Wine:
#
#   scripts/bench-windows.sh [--grids]
#
# - the free blocks of a 32-bit process that has loaded the plug-in (the
#   largest bounds the mosaic handed back, one block of 3 bytes a pixel;
#   the canvas is held in bands of rows and fits into all of them);
# - the largest mosaics the README states for host authors, on two strips
#   in an L (made in a moment by the PNG fixture, so the canvas is large
#   and little else is): a job just within a limit must give the Linux
#   mosaic byte for byte, and one beyond it must end with ImageStitching:FAIL,
#   exit code 1 and no file left in the temporary folder. Uncropped the
#   limit is the mosaic read back ("Memory full", the reader's line for a
#   pixel block it cannot have); cropped (a small mosaic) it is the canvas
#   and the composition in the job ("Memory error");
# - with --grids, photographers' jobs: 3 x 3 grids of 27-MP photos
#   (6000 x 4500 with a quarter overlap, a 187-MP mosaic) with and without
#   --crop, and of 31-MP photos (6400 x 4800, 213 MP) with --crop, cut by
#   bench_make_tiles from the sample photo petra/01.png (of IS_SAMPLES_DIR, else
#   of shared/samples beside the repository; without it a synthetic
#   texture) once into the build folder: time, peak memory (resident, of
#   the Wine process) and the result against Linux; and of 35-MP photos
#   (6800 x 5100) with --crop, beyond what the job can do ("Memory error",
#   or "Memory full" when a picture read ahead is what finds no room).
#
# A benchmark, not a test: it takes minutes (with --grids, tens of them the
# first time) and figures of this machine. Builds what it needs like
# scripts/test-windows.sh; the work goes to build/bench-run/windows/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_dir="${IS_LINUX_BUILD_DIR:-$root/build}"
windows_dir="${IS_WINDOWS_BUILD_DIR:-$root/build-windows}"
grids=0
case "${1:-}" in
  --grids) grids=1 ;;
  "") ;;
  *) echo "usage: scripts/bench-windows.sh [--grids]" >&2; exit 2 ;;
esac

# The figures the README gives: a mosaic of 14342 x 14417 pixels (207 MP)
# is made, one of 14596 x 14603 (213 MP) is not; cropped, a canvas of
# about 17000 x 17000 pixels (289 MP) is made, one of 18000 x 18000
# (324 MP) is not.
largest_side=14400
beyond_side=14600
largest_cropped_side=17000
beyond_cropped_side=18000

"$root/scripts/build-windows.sh" "$windows_dir" >/dev/null
"$root/scripts/setup.sh" >/dev/null
"$root/scripts/build.sh" "$linux_dir" >/dev/null
linux="$linux_dir/bin"
windows="$windows_dir/bin"
work="$linux_dir/bench-run/windows"
mkdir -p "$work"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/is-wine.XXXXXX")"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY
wineboot -i >/dev/null 2>&1
wineserver -w
# The Windows temporary folder, where nothing may be left behind.
wine_temp="$(find "$prefix/drive_c/users" -maxdepth 3 -type d -iname temp | head -n 1)"

problems=0
problem() {
  echo "PROBLEM: $*"
  problems=$((problems + 1))
}

echo "== address space"
wine "$windows/address_space.exe" "$windows/imagestitching.dll" | tr -d '\r'

# Runs one job on Linux and under Wine: NAME then stitch's arguments.
# Leaves NAME.{linux,windows}.{png,out,err,figures}; the figures are
# bench_measure's (wall, user, system seconds, peak KiB, exit status).
run_both() {
  local name="$1"
  shift
  "$linux/bench_measure" "$work/$name.linux.figures" "$linux/stitch" "$@" \
    -o "$work/$name.linux.png" >"$work/$name.linux.out" 2>"$work/$name.linux.err" || true
  rm -f "$work/$name.windows.png"
  "$linux/bench_measure" "$work/$name.windows.figures" wine "$windows/stitch.exe" "$@" \
    -o "$work/$name.windows.png" >"$work/$name.windows.out" 2>"$work/$name.windows.err" || true
}

# "NAME: WxH mosaic, Wine 12.3 s, peak 1234 MiB, exit 0, same as Linux"
report() {
  local name="$1" wall peak code size=""
  read -r wall _ _ peak code <"$work/$name.windows.figures"
  if [ -f "$work/$name.linux.png" ]; then
    size="$(od -An -tu1 -j16 -N8 "$work/$name.linux.png" |
            awk '{printf "%d x %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')"
  fi
  local same="differs from Linux"
  cmp -s "$work/$name.linux.png" "$work/$name.windows.png" && same="same as Linux"
  [ "$code" = 0 ] || same="$(tr -d '\r' <"$work/$name.windows.err" | grep -v '%' | head -n 2 | tr '\n' ' ')"
  printf '%-28s %13s mosaic, Wine %6.1f s, peak %5d MiB, exit %d: %s\n' "$name" "$size" "$wall" \
    $((peak / 1024)) "$code" "$same"
}

expect_success() {
  local name="$1"
  local code
  read -r _ _ _ _ code <"$work/$name.windows.figures"
  [ "$code" = 0 ] || problem "$name: exit $code under Wine"
  cmp -s "$work/$name.linux.png" "$work/$name.windows.png" || problem "$name: the mosaics differ"
}

# A line LINE (an extended expression: "Memory error", "Memory full" or
# either) and FAIL, exit 1, and nothing left in the temporary folder: NAME
# LINE.
expect_memory_error() {
  local name="$1" line="$2"
  local code
  read -r _ _ _ _ code <"$work/$name.windows.figures"
  [ "$code" = 1 ] || problem "$name: exit $code under Wine, not 1"
  tr -d '\r' <"$work/$name.windows.err" | grep -qxE "$line" || problem "$name: no $line"
  tr -d '\r' <"$work/$name.windows.err" | grep -q "ImageStitching:FAIL" || problem "$name: no FAIL"
  [ ! -e "$work/$name.windows.png" ] || problem "$name: a mosaic was written"
  if [ -n "$wine_temp" ] && [ -n "$(find "$wine_temp" -mindepth 1 -maxdepth 1)" ]; then
    problem "$name: left in the temporary folder: $(find "$wine_temp" -mindepth 1 -maxdepth 1 | tr "\n" " ")"
  fi
}

# Two strips in an L whose mosaic is (side + 2) x side: side x 2000 and
# 2000 x side, textured at the working pictures' scale.
strips() {
  local side="$1"
  local folder="$work/strips-$side"
  if [ ! -f "$folder/2.png" ]; then
    mkdir -p "$folder"
    "$linux/is_fixture_png" --zoom $((side / 500)) "$side" "$side" 5 "$folder/1.png=0,0,$side,2000" \
      "$folder/2.png=0,0,2000,$side"
  fi
  echo "$folder/1.png $folder/2.png"
}

echo "== the largest mosaic"
# shellcheck disable=SC2046  # two file names
run_both "largest" $(strips $largest_side)
report "largest"
expect_success "largest"
# shellcheck disable=SC2046
run_both "beyond" $(strips $beyond_side)
report "beyond"
expect_memory_error "beyond" "Memory full"
# shellcheck disable=SC2046
run_both "largest --crop" --crop $(strips $largest_cropped_side)
report "largest --crop"
expect_success "largest --crop"
# shellcheck disable=SC2046
run_both "beyond --crop" --crop $(strips $beyond_cropped_side)
report "beyond --crop"
expect_memory_error "beyond --crop" "Memory error"

if [ $grids = 1 ]; then
  echo "== photographers' grids"
  source_photo=()
  # shellcheck source=scripts/samples.sh
  source "$root/scripts/samples.sh"
  samples="${IS_SAMPLES_DIR:-$(default_samples "$root")}"
  [ -n "$samples" ] && [ -f "$samples/petra/01.png" ] && source_photo=(--source "$samples/petra/01.png")
  make_grid() {
    local name="$1"
    shift
    if [ ! -f "$work/$name/09.png" ]; then
      mkdir -p "$work/$name"
      "$linux/bench_make_tiles" "${source_photo[@]}" --grid 3x3 "$@" -o "$work/$name" >/dev/null
    fi
  }
  make_grid grid-27mp --tile 6000x4500 --overlap 0.25
  make_grid grid-31mp --tile 6400x4800 --overlap 0.25
  make_grid grid-35mp --tile 6800x5100 --overlap 0.25
  run_both "3x3 27-MP" "$work"/grid-27mp/0*.png
  report "3x3 27-MP"
  expect_success "3x3 27-MP"
  run_both "3x3 27-MP --crop" --crop "$work"/grid-27mp/0*.png
  report "3x3 27-MP --crop"
  expect_success "3x3 27-MP --crop"
  run_both "3x3 31-MP --crop" --crop "$work"/grid-31mp/0*.png
  report "3x3 31-MP --crop"
  expect_success "3x3 31-MP --crop"
  run_both "3x3 35-MP --crop" --crop "$work"/grid-35mp/0*.png
  report "3x3 35-MP --crop"
  # The job's own blocks or a picture being read: whichever finds no room.
  expect_memory_error "3x3 35-MP --crop" "Memory (error|full)"
fi

if [ $problems -ne 0 ]; then
  echo "bench-windows: $problems problem(s)"
  exit 1
fi
echo "bench-windows: the largest job is as the README says"
