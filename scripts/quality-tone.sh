#!/usr/bin/env bash
# Tone and framing figures: how much of an exposure difference the mosaic
# shows, and how much of it a crop keeps, without and with the options
# exposure and crop = "largest".
#
#   scripts/quality-tone.sh [--peer] [--repeat N] [--build DIR] [--samples DIR]
#
# Sets: four tiles in a row cut from the sample photo petra/01.png at gains
# 0.91, 1.21, 0.95 and 0.81 (no other change, so the truth is the photo);
# a pair of 1600 x 1200 tiles of the same photo, the second 28 % darker,
# both with 30 % vignetting in the corners (an exposure difference as a
# camera makes it); and the sample sets arches_strip, arches_portrait and
# petra as they are (no truth there). bench/bench_tone.cpp cuts the tiles
# and measures.
#
# Per set and variant one row: the steepest change of the blurred gray over
# 10 pixels in the sky (and its 99.9th percentile), the same of the mosaic's
# gray minus the truth's (the bands the mosaic adds; meaningful only where
# the mosaic registers onto the truth as a similarity, which Hugin's
# projections of strongly vignetted pictures do not), the PSNR against the
# truth, and the share of the uncropped canvas that --crop and
# --crop=largest keep. Variants: the plain mosaic, the gains alone
# (bench_job --exposure=gains), and --exposure (the gains and the blend's
# third band). With --peer also Hugin's command-line tools (Debian's
# hugin-tools and enblend, with photometric optimisation, and ImageMagick to
# read their TIFF file) and OpenCV's stitcher (bench/peer/peer_stitch.cpp),
# each installed for this comparison only and run as a black box. Last, the
# cost: whole stitch runs on all threads without and with --exposure
# --crop=largest (median of --repeat N runs, alternating). Mosaics and logs
# go to DIR/quality-tone/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; }

peer=0
repeat=5
build="$root/build"
samples=""
while [ $# -gt 0 ]; do
  case "$1" in
    --peer) peer=1; shift ;;
    --repeat) repeat="${2:?--repeat needs a count}"; shift 2 ;;
    --build) build="${2:?--build needs a folder}"; shift 2 ;;
    --samples) samples="${2:?--samples needs a folder}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "quality-tone: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$repeat" in ''|*[!0-9]*|0) echo "quality-tone: --repeat needs a positive count" >&2; exit 2 ;; esac
# shellcheck source=scripts/samples.sh
source "$root/scripts/samples.sh"
[ -n "$samples" ] || samples="$(default_samples "$root")"
if [ -z "$samples" ] || [ ! -f "$samples/petra/01.png" ]; then
  echo "quality-tone: the sample sets are needed (--samples DIR with petra/01.png)" >&2
  exit 1
fi
unset IMAGESTITCHING_THREADS

echo "== build ($build)" >&2
"$root/scripts/setup.sh" test
"$root/scripts/build.sh" "$build" -DIS_SANITIZE=OFF -DIS_BUILD_TOOLS=ON -DIS_BUILD_BENCH=ON
bin="$build/bin"
for program in stitch bench_job bench_tone bench_measure; do
  [ -x "$bin/$program" ] || { echo "quality-tone: $bin/$program was not built" >&2; exit 1; }
done
run="$build/quality-tone"
mkdir -p "$run"

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
install_peer_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} = 0 ] && return 0
  echo "== installing ${missing[*]} (for the comparison only)" >&2
  { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}"; } >"$run/peer-install.log" 2>&1
}
hugin=0 opencv=0
if [ "$peer" = 1 ]; then
  if install_peer_packages hugin-tools enblend imagemagick; then hugin=1; else
    echo "quality-tone: Hugin's tools could not be installed (see $run/peer-install.log)"; fi
  if install_peer_packages libopencv-dev pkg-config &&
     c++ -std=c++17 -O2 -o "$run/peer_stitch" "$root/bench/peer/peer_stitch.cpp" \
       $(pkg-config --cflags --libs opencv4) >"$run/peer-build.log" 2>&1; then opencv=1; else
    echo "quality-tone: OpenCV's stitcher is not there (see $run/peer-*.log)"; fi
fi

# Hugin's chain as a user runs it: control points, cleaning, optimisation
# of positions, lens and photometry, an automatic canvas and crop, stitching
# with enblend. Its TIFF file becomes a PNG file on white.
run_hugin() {  # OUT.png IMAGES...
  local out="$1" work
  shift
  work="$(mktemp -d "$run/hugin.XXXXXX")"
  (cd "$work" &&
   pto_gen -o p.pto "$@" && cpfind --multirow -o p.pto p.pto && cpclean -o p.pto p.pto &&
   autooptimiser -a -m -l -s -o p.pto p.pto && pano_modify --canvas=AUTO --crop=AUTO -o p.pto p.pto &&
   hugin_executor --stitching --prefix=out p.pto) >"$out.log" 2>&1 &&
    convert "$work/out.tif" -background white -alpha remove -alpha off "$out" >>"$out.log" 2>&1
  local status=$?
  rm -rf "$work"
  return $status
}

echo "== sets"
tiles="$run/gains4"
pair="$run/pair"
mkdir -p "$tiles" "$pair"
"$bin/bench_tone" tiles --source "$samples/petra/01.png" --gains 0.91,1.21,0.95,0.81 \
  --tile 1000x750 --step 666 -o "$tiles"
"$bin/bench_tone" tiles --source "$samples/petra/01.png" --gains 1.0,0.72 --tile 1600x1200 \
  --step 1100 --drop 40 --vignetting 0.3 -o "$pair"

# Canvas share of a cropped mosaic: its pixels over the uncropped one's.
png_pixels() { od -An -tu1 -j16 -N8 "$1" | awk '{print ($1*16777216+$2*65536+$3*256+$4)*($5*16777216+$6*65536+$7*256+$8)}'; }
share() { awk -v a="$(png_pixels "$1")" -v b="$(png_pixels "$2")" 'BEGIN{printf "%.3f", a / b}'; }
measure() {  # MOSAIC [TRUTH]: "sky p999 excess psnr"
  local line sky p999 excess="" psnr=""
  line="$("$bin/bench_tone" measure "$1" ${2:+--truth "$2"} | tr '\n' ' ')"
  sky="$(sed -n 's/.*sky_step \([0-9.]*\).*/\1/p' <<<"$line")"
  p999="$(sed -n 's/.*p999 \([0-9.]*\).*/\1/p' <<<"$line")"
  if [ -n "$2" ]; then
    excess="$(sed -n 's/.*sky_excess \([0-9.]*\).*/\1/p' <<<"$line")"
    psnr="$(sed -n 's/.*psnr \([0-9.a-z]*\).*/\1/p' <<<"$line")"
  fi
  echo "${sky:--} ${p999:--} ${excess:--} ${psnr:--}"
}

printf '\n== Tone: steepest 10-px change of the blurred gray in the sky (p99.9), of mosaic - truth\n'
printf '   (excess), PSNR against the truth; crop: share of the canvas kept\n'
printf '%-16s %-10s %8s %7s %7s %8s   %7s %8s\n' set variant sky p99.9 excess psnr greedy largest
for set in gains4 pair arches_strip arches_portrait petra; do
  case "$set" in
    gains4) images=("$tiles"/0*.png); truth="$tiles/truth.png" ;;
    pair) images=("$pair"/0*.png); truth="$pair/truth.png" ;;
    *) images=("$samples/$set"/0*.png); truth="" ;;
  esac
  out="$run/$set"
  "$bin/stitch" -q "${images[@]}" -o "$out-plain.png" >"$out-plain.log" 2>&1
  "$bin/stitch" -q --crop "${images[@]}" -o "$out-greedy.png" >>"$out-plain.log" 2>&1
  "$bin/stitch" -q --crop=largest "${images[@]}" -o "$out-largest.png" >>"$out-plain.log" 2>&1
  "$bin/bench_job" --exposure=gains -o "$out-gains.png" "${images[@]}" >"$out-gains.log" 2>&1
  "$bin/stitch" -q --exposure "${images[@]}" -o "$out-exposure.png" >"$out-exposure.log" 2>&1
  read -r sky p999 excess psnr <<<"$(measure "$out-plain.png" "$truth")"
  printf '%-16s %-10s %8s %7s %7s %8s   %7s %8s\n' "$set" plain "$sky" "$p999" "$excess" "$psnr" \
    "$(share "$out-greedy.png" "$out-plain.png")" "$(share "$out-largest.png" "$out-plain.png")"
  for variant in gains exposure; do
    read -r sky p999 excess psnr <<<"$(measure "$out-$variant.png" "$truth")"
    printf '%-16s %-10s %8s %7s %7s %8s\n' "$set" "$variant" "$sky" "$p999" "$excess" "$psnr"
  done
  if [ "$hugin" = 1 ]; then
    if run_hugin "$out-hugin.png" "${images[@]}"; then
      read -r sky p999 excess psnr <<<"$(measure "$out-hugin.png" "$truth")"
      printf '%-16s %-10s %8s %7s %7s %8s\n' "$set" hugin "$sky" "$p999" "$excess" "$psnr"
    else
      printf '%-16s %-10s failed (see %s)\n' "$set" hugin "$out-hugin.png.log"
    fi
  fi
  if [ "$opencv" = 1 ]; then
    if "$run/peer_stitch" -o "$out-opencv.png" "${images[@]}" >"$out-opencv.log" 2>&1; then
      read -r sky p999 excess psnr <<<"$(measure "$out-opencv.png" "$truth")"
      printf '%-16s %-10s %8s %7s %7s %8s\n' "$set" opencv "$sky" "$p999" "$excess" "$psnr"
    else
      printf '%-16s %-10s failed (see %s)\n' "$set" opencv "$out-opencv.log"
    fi
  fi
done

printf '\n== Cost: whole stitch runs on all threads (median of %d; s, MiB)\n' "$repeat"
printf '%-16s %9s %9s %7s %9s %9s\n' set plain options ratio "peak" "peak opt"
for set in gains4 petra; do
  case "$set" in
    gains4) images=("$tiles"/0*.png) ;;
    *) images=("$samples/$set"/0*.png) ;;
  esac
  : >"$run/times-$set.txt"
  for ((k = 0; k < repeat; ++k)); do
    for variant in plain options; do
      flags=(--crop)
      [ "$variant" = options ] && flags=(--exposure --crop=largest)
      "$bin/bench_measure" "$run/m.txt" "$bin/stitch" -q "${flags[@]}" "${images[@]}" \
        -o "$run/cost.png" >/dev/null 2>&1
      echo "$variant $(cat "$run/m.txt")" >>"$run/times-$set.txt"
    done
  done
  awk -v set="$set" '
    { wall[$1] = wall[$1] " " $2; peak[$1] = peak[$1] " " $5 }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return a[int((n + 1) / 2)]
    }
    END {
      p = median(wall["plain"]); o = median(wall["options"])
      printf "%-16s %9.3f %9.3f %7.3f %9.0f %9.0f\n", set, p, o, o / p, median(peak["plain"]) / 1024, median(peak["options"]) / 1024
    }' "$run/times-$set.txt"
done
echo
echo "Mosaics and logs: $run"
