#!/usr/bin/env bash
# How well mosaics line up: tile sets cut with known similarities from one
# large photo, stitched with each variant of the options, measured against
# the truth; with --peer also Hugin's command-line tools on the same files.
#
#   scripts/quality.sh [--sets LIST] [--variants LIST] [--peer] [--build DIR]
#                      [--samples DIR] [--no-tone]
#
# Per set and variant one row: PSNR of the mosaic against the truth, the
# share of misplaced patches (textured patches of a 40-pixel grid more than
# 2 pixels from where the best similarity of the whole mosaic onto the
# scene puts them, or not found within 10), how far apart neighbouring tiles
# put the same scene points (mean over neighbours of the mean distance, and
# the largest), and the drift (the largest distance of a tile's centre from
# where that similarity puts it). bench/bench_quality.cpp says how each is
# measured. Then, for the real photos of the sample sets (no truth there),
# each photo's rotation and each pair's residuals without and with the
# refinement, as `inspect placement --refine` prints them. Last, unless
# --no-tone, the tone and framing figures of scripts/quality-tone.sh
# (exposure differences and crops; with --peer beside Hugin and OpenCV).
#
# The tiles: bench_make_tiles cuts them, seeded, from the sample photo
# petra/01.png (3000 x 1987; a synthetic texture without the samples):
# turned up to 5 degrees, scaled up to 5 %, shifted, with sensor noise and
# without exposure changes (--plain). The photo is enlarged bicubically so
# that the whole set fits on it: about 3 times for the 3000-pixel tiles and
# 5 to 7 times for the 6000-pixel ones, which therefore hold less detail
# than a 27-megapixel camera's pictures.
#
# Sets and variants are tables below, one line each: a new set or a new
# option to measure is one line.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

# name|bench_make_tiles arguments (COMMON is added to each).
SETS=(
  "row4-1000|--grid 4x1 --tile 1000x750 --seed 11"
  "row4-3000|--grid 4x1 --tile 3000x2250 --seed 3"
  "grid6-3000|--grid 3x2 --tile 3000x2250 --seed 5"
  "grid6-6000|--grid 3x2 --tile 6000x4500 --seed 7"
  "grid9-6000|--grid 3x3 --tile 6000x4500 --seed 9"
  "chain10-1500|--grid 10x1 --tile 1500x1000 --overlap 0.25 --seed 13"
)
COMMON="--rotation 5 --scale 0.05 --plain"
# name|flags of `inspect placement` (the options of the call).
VARIANTS=(
  "default|"
  "refine|--refine"
)

usage() {
  cat <<EOF
Usage: scripts/quality.sh [options]

  --sets LIST      sets to run, comma-separated (default: all):
                   $(printf '%s ' "${SETS[@]%%|*}")
  --variants LIST  variants, comma-separated (default: all): $(printf '%s ' "${VARIANTS[@]%%|*}")
  --peer           also run Hugin's command-line tools (Debian's hugin-tools,
                   installed for this comparison only)
  --build DIR      build folder (default: build); the script builds what it needs
  --samples DIR    folder of the sample sets (default: shared/samples found
                   beside or above the repository)
  --no-tone        leave out the tone and framing figures (scripts/quality-tone.sh,
                   run last with the samples: exposure differences, crops)
  -h, --help       this text

Tiles, mosaics and logs go to DIR/quality-run/; the table also to
DIR/quality-run/quality.tsv.
EOF
}

sets=""
variants=""
peer=0
tone=1
build="$root/build"
samples=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-tone) tone=0; shift ;;
    --sets) sets="${2:?--sets needs a list}"; shift 2 ;;
    --variants) variants="${2:?--variants needs a list}"; shift 2 ;;
    --peer) peer=1; shift ;;
    --build) build="${2:?--build needs a folder}"; shift 2 ;;
    --samples) samples="${2:?--samples needs a folder}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "quality: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
# shellcheck source=scripts/samples.sh
source "$root/scripts/samples.sh"
[ -n "$samples" ] || samples="$(default_samples "$root")"

# The entries of a table whose names are in a comma-separated list (all
# when the list is empty); unknown names are an error.
pick() {  # list entries...
  local list="$1" entry name found
  shift
  if [ -z "$list" ]; then printf '%s\n' "$@"; return; fi
  for name in ${list//,/ }; do
    found=0
    for entry in "$@"; do
      if [ "${entry%%|*}" = "$name" ]; then printf '%s\n' "$entry"; found=1; fi
    done
    if [ "$found" = 0 ]; then echo "quality: unknown name $name" >&2; return 1; fi
  done
}
mapfile -t set_list < <(pick "$sets" "${SETS[@]}")
mapfile -t variant_list < <(pick "$variants" "${VARIANTS[@]}")
[ "${#set_list[@]}" -gt 0 ] && [ "${#variant_list[@]}" -gt 0 ] || exit 2

echo "== build ($build)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" -DIS_SANITIZE=OFF -DIS_BUILD_TOOLS=ON -DIS_BUILD_BENCH=ON
bin="$build/bin"
for program in inspect bench_make_tiles bench_quality; do
  if [ ! -x "$bin/$program" ]; then
    echo "quality: $bin/$program was not built (is Google Benchmark installed?)" >&2
    exit 1
  fi
done
run="$build/quality-run"
mkdir -p "$run"
table="$run/quality.tsv"
printf 'set\tvariant\tpsnr_db\tmisplaced_pct\tpatches\tapart_mean_px\tapart_max_px\tdrift_px\tseconds\n' >"$table"

if [ "$peer" = 1 ] && ! command -v nona >/dev/null 2>&1; then
  echo "== installing hugin-tools (for the comparison only)"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  if ! { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           -o DPkg::Lock::Timeout=600 hugin-tools; } >"$run/hugin-install.log" 2>&1; then
    echo "quality: hugin-tools could not be installed (see $run/hugin-install.log); no peer rows"
    peer=0
  fi
fi

source_args=()
if [ -n "$samples" ] && [ -f "$samples/petra/01.png" ]; then
  source_args=(--source "$samples/petra/01.png")
fi

# Makes a set once (again when the maker's source or its arguments change).
make_set() {  # folder arguments
  local folder="$1" arguments="$2" stamp
  stamp="$arguments $COMMON ${source_args[*]:-synthetic}, maker $(cksum <"$root/bench/bench_make_tiles.cpp")"
  if [ -f "$folder/made" ] && [ "$(cat "$folder/made")" = "$stamp" ]; then return 0; fi
  echo "== making $(basename "$folder") ($arguments)"
  rm -rf "$folder"
  mkdir -p "$folder"
  # shellcheck disable=SC2086  # the argument lists are words
  if ! "$bin/bench_make_tiles" ${source_args[@]+"${source_args[@]}"} $arguments $COMMON \
         -o "$folder" >"$folder/tiles.txt" 2>&1; then
    echo "quality: bench_make_tiles failed:"
    sed 's/^/   /' "$folder/tiles.txt"
    rm -rf "$folder"
    return 1
  fi
  echo "$stamp" >"$folder/made"
}

# bench_quality; the mosaics of the largest sets are larger than the
# reader's default limit for a source.
measure() {
  IMAGESTITCHING_MAX_PIXELS=2000000000 "$bin/bench_quality" "$@"
}

# Seconds since a start taken with date +%s%N, to a tenth.
elapsed() {  # start
  awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'
}

# One row of the table from bench_quality's name=value line.
row() {  # set variant seconds line
  local set="$1" variant="$2" seconds="$3" line="$4" field
  field() { echo "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$variant" "$(field psnr)" \
    "$(field misplaced)" "$(field patches)" "$(field apart_mean)" "$(field apart_max)" \
    "$(field drift || true)" "$seconds" >>"$table"
}

# Hugin's command-line tools as a black box: full-resolution control
# points, the flat-scene ("mosaic") model (translation, depth for the scale,
# roll; the first picture fixed) optimised together, a rectilinear canvas,
# every picture remapped (the layers) and blended by nona.
run_peer() {  # folder out tiles...
  local folder="$1" out="$2"
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  (
    cd "$out"
    pto_gen -o p.pto -p 0 -f 10 "$@"
    cpfind --multirow --fullscale -o p.pto p.pto
    cpclean -o p.pto p.pto
    pto_var --opt 'TrX,TrY,TrZ,r,!TrX0,!TrY0,!TrZ0,!r0' -o p.pto p.pto
    autooptimiser -n -o p.pto p.pto
    pano_modify --projection=0 --fov=AUTO --canvas=AUTO --crop=AUTO -o p.pto p.pto
    nona -m PNG_m -o layer p.pto
    nona -m PNG -o mosaic p.pto
  ) >"$out/hugin.log" 2>&1
}

for entry in "${set_list[@]}"; do
  name="${entry%%|*}"
  folder="$run/sets/$name"
  make_set "$folder" "${entry#*|}" || continue
  tiles=("$folder"/[0-9]*.png)
  for v in "${variant_list[@]}"; do
    variant="${v%%|*}"
    flags="${v#*|}"
    out="$run/out/$name/$variant"
    mkdir -p "$out"
    echo "== $name: $variant"
    start=$(date +%s%N)
    # shellcheck disable=SC2086  # the flags are words
    if ! "$bin/inspect" placement $flags -o "$out/mosaic.png" "${tiles[@]}" >"$out/placement.txt" 2>"$out/inspect.err"; then
      echo "quality: the stitch failed (see $out/inspect.err)"
      continue
    fi
    seconds=$(elapsed "$start")
    if line=$(measure --truth "$folder/truth.txt" --mosaic "$out/mosaic.png" \
                --placement "$out/placement.txt" 2>"$out/quality.err"); then
      row "$name" "$variant" "$seconds" "$line"
    else
      echo "quality: not measured (see $out/quality.err)"
    fi
  done
  if [ "$peer" = 1 ]; then
    out="$run/out/$name/hugin"
    echo "== $name: hugin"
    start=$(date +%s%N)
    if run_peer "$folder" "$out" "${tiles[@]}" && [ -f "$out/mosaic.png" ]; then
      seconds=$(elapsed "$start")
      layers=$(ls "$out"/layer*.png | tr '\n' ',' | sed 's/,$//')
      if line=$(measure --truth "$folder/truth.txt" --mosaic "$out/mosaic.png" \
                  --layers "$layers" 2>"$out/quality.err"); then
        row "$name" hugin "$seconds" "$line"
      else
        echo "quality: hugin's mosaic not measured (see $out/quality.err)"
      fi
    else
      echo "quality: hugin failed (see $out/hugin.log)"
    fi
  fi
done

echo
echo "== tile sets against the truth (time: the whole run of inspect placement, or of Hugin's tools)"
awk -F'\t' '
  NR == 1 { printf "%-14s %-8s %8s %10s %9s %10s %9s %9s %8s\n", "set", "variant", "PSNR dB",
            "misplaced", "patches", "apart px", "largest", "drift px", "time s"; next }
  { printf "%-14s %-8s %8s %9s%% %9s %10s %9s %9s %8s\n", $1, $2, $3, $4, $5, $6, $7,
           ($8 == "" ? "-" : $8), $9 }' "$table"

# The real photos: no truth, but each photo's rotation and each pair's
# residuals, without and with the refinement.
if [ -n "$samples" ]; then
  for set in petra arches_strip arches_portrait; do
    [ -d "$samples/$set" ] || continue
    out="$run/out/samples-$set"
    mkdir -p "$out"
    if "$bin/inspect" placement --refine -o "$out/mosaic.png" "$samples/$set"/0*.png >"$out/placement.txt" 2>&1; then
      echo
      echo "== samples/$set (real photos): without -> with the refinement"
      grep -E '^(pair |picture [0-9]+: (adjusted|kept|reference))' "$out/placement.txt" | sed 's/^/   /'
    fi
  done
fi
echo
echo "table: $table"

# Tone and framing: exposure differences and crops, without and with the
# options exposure and crop = "largest" (and with --peer beside Hugin's
# tools and OpenCV's stitcher).
if [ "$tone" = 1 ] && [ -n "$samples" ] && [ -f "$samples/petra/01.png" ]; then
  echo
  tone_args=(--build "$build" --samples "$samples")
  [ "$peer" = 1 ] && tone_args+=(--peer)
  "$root/scripts/quality-tone.sh" "${tone_args[@]}"
fi
