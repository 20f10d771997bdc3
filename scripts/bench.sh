#!/usr/bin/env bash
# Times whole stitching jobs and compares them with OpenCV's stitcher.
#
#   scripts/bench.sh [--sets LIST] [--repeat N] [--threads LIST] [--no-peer]
#                    [--refine] [--kernels] [--build DIR] [--samples DIR]
#                    [--cores LIST] [--baseline DIR]
#
# For each set of pictures it runs `stitch` (plug-in, temporary file, output
# file: the real command-line path) for wall time and peak memory, and
# bench_job for the time of each stage of the job. When Debian's
# libopencv-dev can be had (the script installs it; it is for this
# comparison only and nothing of the project links it), the same files go
# through cv::Stitcher in SCANS mode (bench/peer/peer_stitch.cpp) with all
# threads and with one, in the same run, and the tables show ours / peer.
# Runs alternate (ours, peer, ours, peer, ...) and every figure is the
# median of the repeats. Then a table of our wall time by
# IMAGESTITCHING_THREADS. With --refine, stitch --refine is timed beside
# stitch too (on all threads and on one), and a table gives what the
# refinement costs.
#
# A two-core column runs both programs on two threads pinned with taskset to
# two processors (--cores, default the first two this shell may use), as on
# a two-core laptop. With --baseline DIR (the bin folder of another build,
# say of an earlier commit) that build's stitch runs beside ours in the same
# alternation, and a table shows both with their ratios to the peer.
#
# Sets: arches (examples/arches_strip), petra (the sample folder's petra,
# skipped when absent), tiles4 and tiles6 (4 tiles in a row and 3 x 2 tiles
# of 3000 x 2250; tiles2s and tiles6s the same with 2 x 1 and 3 x 2 tiles of
# 1000 x 750, cut by bench_make_tiles from the sample photo petra/01.png,
# or from a synthetic texture without it; made once into the build folder).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
all_threads="$(nproc 2>/dev/null || echo 1)"

usage() {
  cat <<EOF
Usage: scripts/bench.sh [options]

  --sets LIST      sets to run, comma-separated: arches, petra, tiles4, tiles6,
                   tiles2s, tiles6s, or none
                   (default: arches,petra,tiles4,tiles6,tiles2s,tiles6s)
  --repeat N       runs of each measurement; figures are medians (default: 3)
  --threads LIST   thread counts of the scaling table, comma-separated, "all" is
                   the machine's count (default: 1,2,4,8,all)
  --no-peer        do not run OpenCV's stitcher
  --refine         also time stitch --refine and show what the refinement costs
  --kernels        also run the kernel benchmarks (bench_features, bench_geometry,
                   bench_compose) briefly
  --build DIR      build folder (default: build); the script builds what it needs
  --cores LIST     the two processors of the two-core column, as taskset -c takes
                   them (default: the first two this shell may run on; none: no
                   such column)
  --baseline DIR   also time DIR/stitch (another build's bin folder, its plug-in
                   beside it) in the same runs
  --samples DIR    folder of the sample sets (default: shared/samples found
                   beside or above the repository)
  -h, --help       this text

Logs, raw figures (results.tsv) and the last mosaics go to DIR/bench-run/.
EOF
}

sets="arches,petra,tiles4,tiles6,tiles2s,tiles6s"
cores=""
baseline=""
repeat=3
scaling="1,2,4,8,all"
peer=1
refine=0
kernels=0
build="$root/build"
samples=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sets) sets="${2:?--sets needs a list}"; shift 2 ;;
    --repeat) repeat="${2:?--repeat needs a count}"; shift 2 ;;
    --threads) scaling="${2:?--threads needs a list}"; shift 2 ;;
    --no-peer) peer=0; shift ;;
    --refine) refine=1; shift ;;
    --kernels) kernels=1; shift ;;
    --build) build="${2:?--build needs a folder}"; shift 2 ;;
    --samples) samples="${2:?--samples needs a folder}"; shift 2 ;;
    --cores) cores="${2:?--cores needs a list}"; shift 2 ;;
    --baseline) baseline="${2:?--baseline needs a folder}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$repeat" in
  ''|*[!0-9]*|0) echo "bench: --repeat needs a positive count" >&2; exit 2 ;;
esac
thread_counts=()
for t in ${scaling//,/ }; do
  [ "$t" = all ] && t="$all_threads"
  case "$t" in
    ''|*[!0-9]*|0) echo "bench: --threads takes positive counts and all" >&2; exit 2 ;;
  esac
  if [ "$t" -gt "$all_threads" ]; then
    echo "bench: $t threads is more than this machine's $all_threads; left out"
    continue
  fi
  # Each count once, in the order given.
  case " ${thread_counts[*]:-} " in *" $t "*) ;; *) thread_counts+=("$t") ;; esac
done
set_list=()
for s in ${sets//,/ }; do
  case "$s" in
    arches|petra|tiles4|tiles6|tiles2s|tiles6s) set_list+=("$s") ;;
    none) ;;
    *) echo "bench: unknown set $s (arches, petra, tiles4, tiles6, tiles2s, tiles6s, none)" >&2; exit 2 ;;
  esac
done
# shellcheck source=scripts/samples.sh
source "$root/scripts/samples.sh"
[ -n "$samples" ] || samples="$(default_samples "$root")"

# The two processors of the two-core column: the first two of this shell's
# affinity list unless given.
if [ -z "$cores" ] && command -v taskset >/dev/null 2>&1; then
  cores="$(taskset -cp $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
           awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -n 2 | paste -sd, -)"
fi
case "$cores" in
  none|'') cores="" ;;
  *,*) command -v taskset >/dev/null 2>&1 || { echo "bench: --cores needs taskset" >&2; exit 2; } ;;
  *) echo "bench: --cores takes two processors (e.g. 0,1)" >&2; exit 2 ;;
esac
if [ -n "$baseline" ]; then
  baseline="$(cd "$baseline" 2>/dev/null && pwd)" || { echo "bench: no folder $baseline" >&2; exit 2; }
  [ -x "$baseline/stitch" ] || { echo "bench: $baseline/stitch is missing" >&2; exit 2; }
fi

# What one job is run with: the thread count of each run is set explicitly,
# "all" by leaving the variable unset (the library's default).
unset IMAGESTITCHING_THREADS

echo "== $(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //' || echo unknown)), load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
echo "== build ($build)" >&2
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" -DIS_SANITIZE=OFF -DIS_BUILD_TOOLS=ON -DIS_BUILD_BENCH=ON
bin="$build/bin"
for program in stitch libimagestitching.so bench_job bench_measure bench_make_tiles; do
  if [ ! -e "$bin/$program" ]; then
    echo "bench: $bin/$program was not built (is Google Benchmark installed?)" >&2
    exit 1
  fi
done
run="$build/bench-run"
mkdir -p "$run"
results="$run/results.tsv"
printf 'set\tprogram\tthreads\trun\twall_s\tuser_s\tsys_s\tpeak_kib\tstatus\n' >"$results"
stages="$run/stages.tsv"
: >"$stages"

# The peer: OpenCV from Debian's packages, for this comparison only.
peer_bin=""
if [ "$peer" = 1 ]; then
  if ! dpkg-query -W -f='${Status}' libopencv-dev 2>/dev/null | grep -q 'install ok installed'; then
    echo "== installing libopencv-dev (for the comparison only)" >&2
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    if ! command -v apt-get >/dev/null 2>&1 ||
       ! { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
           $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
             -o DPkg::Lock::Timeout=600 libopencv-dev; } >"$run/opencv-install.log" 2>&1; then
      echo "bench: libopencv-dev could not be installed (see $run/opencv-install.log); no peer columns"
      peer=0
    fi
  fi
fi
if [ "$peer" = 1 ]; then
  peer_bin="$build/bench-peer/peer_stitch"
  peer_src="$root/bench/peer/peer_stitch.cpp"
  if [ ! -x "$peer_bin" ] || [ "$peer_src" -nt "$peer_bin" ]; then
    echo "== building the peer (OpenCV $(pkg-config --modversion opencv4))" >&2
    mkdir -p "$build/bench-peer"
    # shellcheck disable=SC2046  # pkg-config prints several words
    if ! c++ -std=c++17 -O2 -Wall -Wextra -o "$peer_bin" "$peer_src" $(pkg-config --cflags --libs opencv4); then
      echo "bench: the peer did not build; no peer columns"
      peer=0
      peer_bin=""
    fi
  fi
fi

# Makes a tile set once (again when the maker's source or its arguments change).
make_tiles() {  # folder grid seed [tile size]
  local folder="$1" grid="$2" seed="$3" tile="${4:-3000x2250}" source_args=() stamp
  if [ -n "$samples" ] && [ -f "$samples/petra/01.png" ]; then
    source_args=(--source "$samples/petra/01.png")
  fi
  stamp="grid $grid tile $tile seed $seed ${source_args[*]:-synthetic}, maker $(cksum <"$root/bench/bench_make_tiles.cpp")"
  if [ -f "$folder/made" ] && [ "$(cat "$folder/made")" = "$stamp" ]; then
    return 0
  fi
  echo "== making $(basename "$folder") (${stamp%%, maker*})" >&2
  rm -rf "$folder"
  mkdir -p "$folder"
  if ! "$bin/bench_make_tiles" ${source_args[@]+"${source_args[@]}"} --grid "$grid" --tile "$tile" \
         --seed "$seed" -o "$folder" >"$folder/tiles.txt" 2>&1; then
    echo "bench: bench_make_tiles failed:"
    sed 's/^/   /' "$folder/tiles.txt"
    rm -rf "$folder"
    return 1
  fi
  echo "$stamp" >"$folder/made"
}

# Fills the array `images` with the pictures of a set; false when absent.
set_images() {  # set
  images=()
  case "$1" in
    arches) images=("$root"/examples/arches_strip/0*.png) ;;
    petra)
      [ -n "$samples" ] && [ -d "$samples/petra" ] || return 1
      images=("$samples"/petra/0*.png) ;;
    tiles4) make_tiles "$build/bench-data/tiles4" 4x1 4 || return 1; images=("$build"/bench-data/tiles4/0*.png) ;;
    tiles6) make_tiles "$build/bench-data/tiles6" 3x2 6 || return 1; images=("$build"/bench-data/tiles6/0*.png) ;;
    tiles2s) make_tiles "$build/bench-data/tiles2s" 2x1 2 1000x750 || return 1; images=("$build"/bench-data/tiles2s/0*.png) ;;
    tiles6s) make_tiles "$build/bench-data/tiles6s" 3x2 7 1000x750 || return 1; images=("$build"/bench-data/tiles6s/0*.png) ;;
  esac
  [ -e "${images[0]}" ]
}

# Width x height of a PNG file, from its header.
png_size() {
  [ -f "$1" ] || { echo "-"; return; }
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d", (($1*256+$2)*256+$3)*256+$4, (($5*256+$6)*256+$7)*256+$8 }'
}

# One measured run; appends a row to results.tsv.
measure() {  # set program threads run command...
  local set="$1" program="$2" threads="$3" n="$4" figures status=0 log
  shift 4
  rm -f "$run/figures"
  log="$run/$set-$program-t$threads.log"
  "$bin/bench_measure" "$run/figures" "$@" >"$log" 2>&1 || status=$?
  if [ -s "$run/figures" ]; then
    read -r -a figures <"$run/figures"
  else
    figures=(0 0 0 0 "$status")
  fi
  if [ "$status" != 0 ]; then
    echo "   $program (threads $threads) failed with status $status; the end of $log:"
    tail -n 3 "$log" | sed 's/^/     /'
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$program" "$threads" "$n" \
    "${figures[0]}" "${figures[1]}" "${figures[2]}" "${figures[3]}" "${figures[4]}" >>"$results"
}

# Threads "2c": two threads on the two processors of --cores.
run_ours() {  # set threads run [program bin]
  local env_args=() pin=() program="${4:-ours}" from="${5:-$bin}"
  case "$2" in
    2c) env_args=(IMAGESTITCHING_THREADS=2); pin=(taskset -c "$cores") ;;
    "$all_threads") ;;
    *) env_args=(IMAGESTITCHING_THREADS="$2") ;;
  esac
  measure "$1" "$program" "$2" "$3" ${pin[@]+"${pin[@]}"} env ${env_args[@]+"${env_args[@]}"} "$from/stitch" -q \
    -o "$run/$1-$program.png" "${images[@]}"
}

run_refine() {  # set threads run
  local env_args=()
  [ "$2" = "$all_threads" ] || env_args=(IMAGESTITCHING_THREADS="$2")
  measure "$1" refine "$2" "$3" env ${env_args[@]+"${env_args[@]}"} "$bin/stitch" -q --refine \
    -o "$run/$1-refine.png" "${images[@]}"
}

run_peer() {  # set threads run
  local thread_args=() pin=()
  case "$2" in
    2c) thread_args=(--threads 2); pin=(taskset -c "$cores") ;;
    "$all_threads") ;;
    *) thread_args=(--threads "$2") ;;
  esac
  measure "$1" peer "$2" "$3" ${pin[@]+"${pin[@]}"} "$peer_bin" ${thread_args[@]+"${thread_args[@]}"} \
    -o "$run/$1-peer.png" "${images[@]}"
}

run_stages() {  # set run
  local line
  if ! "$bin/bench_job" -o "$run/$1-job.png" "${images[@]}" >/dev/null 2>"$run/$1-job.log"; then
    echo "   bench_job failed; see $run/$1-job.log"
    return 0
  fi
  line="$(grep '^summary ' "$run/$1-job.log" || true)"
  if [ -n "$line" ]; then
    echo "$1 $2 ${line#summary }" >>"$stages"
  else
    echo "   bench_job gave no stage timings ($(grep -m1 '^run ' "$run/$1-job.log" || echo 'no result'))"
  fi
}

ran_sets=()
for set in ${set_list[@]+"${set_list[@]}"}; do
  if ! set_images "$set"; then
    echo "== $set: skipped (no pictures$([ "$set" = petra ] && echo '; give --samples DIR'))"
    continue
  fi
  echo "== $set: ${#images[@]} pictures of $(png_size "${images[0]}"), runs of each: $repeat"
  rm -f "$run/$set"-*
  for n in $(seq 1 "$repeat"); do
    run_ours "$set" "$all_threads" "$n"
    if [ -n "$baseline" ]; then run_ours "$set" "$all_threads" "$n" base "$baseline"; fi
    if [ "$refine" = 1 ]; then run_refine "$set" "$all_threads" "$n"; fi
    if [ -n "$peer_bin" ]; then run_peer "$set" "$all_threads" "$n"; fi
    if [ -n "$cores" ]; then
      run_ours "$set" 2c "$n"
      if [ -n "$baseline" ]; then run_ours "$set" 2c "$n" base "$baseline"; fi
      if [ -n "$peer_bin" ]; then run_peer "$set" 2c "$n"; fi
    fi
    run_ours "$set" 1 "$n"
    if [ -n "$baseline" ]; then run_ours "$set" 1 "$n" base "$baseline"; fi
    if [ "$refine" = 1 ]; then run_refine "$set" 1 "$n"; fi
    if [ -n "$peer_bin" ]; then run_peer "$set" 1 "$n"; fi
    for t in ${thread_counts[@]+"${thread_counts[@]}"}; do
      [ "$t" = 1 ] || [ "$t" = "$all_threads" ] || run_ours "$set" "$t" "$n"
    done
    run_stages "$set" "$n"
  done
  echo "   mosaic: ours $(png_size "$run/$set-ours.png"), peer $(png_size "$run/$set-peer.png")"
  for t in "$all_threads" 1; do
    grep -h '^peer: ' "$run/$set-peer-t$t.log" 2>/dev/null | sed 's/^/   /' || true
  done
  ran_sets+=("$set")
done

# Medians and tables from the raw figures.
if [ ${#ran_sets[@]} -gt 0 ]; then
  awk -v all="$all_threads" -v scaling="${thread_counts[*]}" -v order="${ran_sets[*]}" -v stagefile="$stages" \
      -v refine="$refine" -v cores="$cores" -v baseline="$baseline" '
    function median(key,   n, i, j, v, t) {
      n = count[key]
      if (n == 0) return -1
      for (i = 1; i <= n; i++) v[i] = value[key, i]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
      return n % 2 ? v[(n+1)/2] : (v[n/2] + v[n/2+1]) / 2
    }
    function add(key, x) { value[key, ++count[key]] = x }
    function cell(x, unit) { return x < 0 ? "-" : sprintf(unit == "MiB" ? "%.0f" : "%.2f", x) }
    function ratio(a, b) { return (a < 0 || b <= 0) ? "-" : sprintf("%.2f", a / b) }
    FNR == 1 && FILENAME != stagefile { next }
    FILENAME == stagefile {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); add("stage" SUBSEP $1 SUBSEP kv[1], kv[2]) }
      next
    }
    {
      key = $1 SUBSEP $2 SUBSEP $3
      if ($9 != 0) { failed[key] = $9; next }
      add(key SUBSEP "wall", $5); add(key SUBSEP "cpu", $6 + $7); add(key SUBSEP "rss", $8 / 1024)
    }
    function fig(set, program, threads, what,   key) {
      key = set SUBSEP program SUBSEP threads
      return median(key SUBSEP what)
    }
    function show(set, program, threads, what,   key, m) {
      key = set SUBSEP program SUBSEP threads
      m = median(key SUBSEP what)
      if (m < 0 && (key in failed)) return "fail " failed[key]
      return cell(m, what == "rss" ? "MiB" : "s")
    }
    END {
      n = split(order, names, " ")
      printf "\n== Whole runs: stitch vs OpenCV cv::Stitcher SCANS (median of runs; s, MiB; ratio = ours / peer)\n"
      printf "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s %8s\n", "set", "ours all", "peer all", "ratio",
             "ours 2c", "peer 2c", "ratio", "ours 1t", "peer 1t", "ratio", "RSS ours", "RSS peer", "ratio", "RSS / 1t"
      for (i = 1; i <= n; i++) {
        s = names[i]
        printf "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s %8s\n", s,
          show(s, "ours", all, "wall"), show(s, "peer", all, "wall"), ratio(fig(s, "ours", all, "wall"), fig(s, "peer", all, "wall")),
          show(s, "ours", "2c", "wall"), show(s, "peer", "2c", "wall"), ratio(fig(s, "ours", "2c", "wall"), fig(s, "peer", "2c", "wall")),
          show(s, "ours", 1, "wall"), show(s, "peer", 1, "wall"), ratio(fig(s, "ours", 1, "wall"), fig(s, "peer", 1, "wall")),
          show(s, "ours", all, "rss"), show(s, "peer", all, "rss"), ratio(fig(s, "ours", all, "rss"), fig(s, "peer", all, "rss")),
          ratio(fig(s, "ours", all, "rss"), fig(s, "ours", 1, "rss"))
      }
      printf "(all = %d threads; ours all leaves IMAGESTITCHING_THREADS unset, ours 1t sets it to 1; peer 1t calls cv::setNumThreads(1);\n", all
      printf " 2c = two threads on processors %s with taskset, both programs; RSS / 1t = ours all against ours 1t)\n", cores == "" ? "(none)" : cores

      if (baseline != "") {
        printf "\n== Before and after: the baseline build (%s) and ours (median of runs; s, MiB; b/p, o/p = base, ours / peer)\n", baseline
        printf "%-8s | %7s %7s %5s %5s | %7s %7s %5s %5s | %7s %7s %5s %5s | %6s %6s %5s %5s | %7s %7s\n", "set",
               "base", "ours", "b/p", "o/p", "base 2c", "ours 2c", "b/p", "o/p", "base 1t", "ours 1t", "b/p", "o/p",
               "RSS b", "RSS o", "b/p", "o/p", "CPU1t b", "CPU1t o"
        for (i = 1; i <= n; i++) {
          s = names[i]
          line = sprintf("%-8s", s)
          split(all " 2c 1", columns, " ")
          for (c = 1; c <= 3; c++) {
            t = columns[c]
            line = line sprintf(" | %7s %7s %5s %5s", show(s, "base", t, "wall"), show(s, "ours", t, "wall"),
                                ratio(fig(s, "base", t, "wall"), fig(s, "peer", t, "wall")),
                                ratio(fig(s, "ours", t, "wall"), fig(s, "peer", t, "wall")))
          }
          line = line sprintf(" | %6s %6s %5s %5s | %7s %7s", show(s, "base", all, "rss"), show(s, "ours", all, "rss"),
                              ratio(fig(s, "base", all, "rss"), fig(s, "peer", all, "rss")),
                              ratio(fig(s, "ours", all, "rss"), fig(s, "peer", all, "rss")),
                              show(s, "base", 1, "cpu"), show(s, "ours", 1, "cpu"))
          print line
        }
        printf "(RSS at all threads; CPU1t = user + system of the one-thread runs)\n"
      }

      if (refine) {
        printf "\n== The refinement: stitch --refine against stitch (median of runs; s, MiB; ratio = refine / plain)\n"
        printf "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s\n", "set", "plain all", "refine", "ratio",
               "plain 1t", "refine", "ratio", "RSS plain", "refine", "ratio"
        for (i = 1; i <= n; i++) {
          s = names[i]
          printf "%-8s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s\n", s,
            show(s, "ours", all, "wall"), show(s, "refine", all, "wall"), ratio(fig(s, "refine", all, "wall"), fig(s, "ours", all, "wall")),
            show(s, "ours", 1, "wall"), show(s, "refine", 1, "wall"), ratio(fig(s, "refine", 1, "wall"), fig(s, "ours", 1, "wall")),
            show(s, "ours", all, "rss"), show(s, "refine", all, "rss"), ratio(fig(s, "refine", all, "rss"), fig(s, "ours", all, "rss"))
        }
      }

      printf "\n== CPU time (user + system, median of runs, s)\n"
      printf "%-8s | %9s %9s %6s | %9s %9s %6s\n", "set", "ours all", "peer all", "ratio", "ours 1t", "peer 1t", "ratio"
      for (i = 1; i <= n; i++) {
        s = names[i]
        printf "%-8s | %9s %9s %6s | %9s %9s %6s\n", s,
          show(s, "ours", all, "cpu"), show(s, "peer", all, "cpu"), ratio(fig(s, "ours", all, "cpu"), fig(s, "peer", all, "cpu")),
          show(s, "ours", 1, "cpu"), show(s, "peer", 1, "cpu"), ratio(fig(s, "ours", 1, "cpu"), fig(s, "peer", 1, "cpu"))
      }

      printf "\n== Stages of ours (bench_job, all threads, median of runs, s)\n"
      printf "%-8s | %13s %9s %7s %8s %8s %9s %9s | %9s %9s\n", "set", "load+features", "(reading)", "pairs",
             "register", "compose", "(reading)", "png write", "job total", "outside"
      for (i = 1; i <= n; i++) {
        s = names[i]
        st = "stage" SUBSEP s SUBSEP
        outside = (median(st "total") < 0 || fig(s, "ours", all, "wall") < 0) ? -1 : fig(s, "ours", all, "wall") - median(st "total")
        printf "%-8s | %13s %9s %7s %8s %8s %9s %9s | %9s %9s\n", s,
          cell(median(st "load_features")), cell(median(st "png_read_load")), cell(median(st "pairs")),
          cell(median(st "registration")), cell(median(st "compose")), cell(median(st "png_read_compose")),
          cell(median(st "png_write")), cell(median(st "total")), cell(outside)
      }
      printf "(reading: time in the source reads, from the file to its picture, part of the stage before it; compose reads each picture again;\n"
      printf " png write is the temporary file; outside = stitch wall - job total: start, reading the temporary\n"
      printf " file back, stitch writing its output)\n"

      printf "\n== Thread scaling of ours (IMAGESTITCHING_THREADS, stitch, median of runs)\n"
      printf "%-8s | %7s %8s %8s %8s %9s %11s\n", "set", "threads", "wall s", "speed-up", "CPU s", "RSS MiB", "RSS / 1t"
      m = split(scaling, counts, " ")
      for (i = 1; i <= n; i++) {
        s = names[i]
        for (j = 1; j <= m; j++) {
          t = counts[j]
          printf "%-8s | %7s %8s %8s %8s %9s %11s\n", s, t == all ? t " all" : t, show(s, "ours", t, "wall"),
            ratio(fig(s, "ours", 1, "wall"), fig(s, "ours", t, "wall")), cell(fig(s, "ours", t, "cpu")),
            show(s, "ours", t, "rss"), ratio(fig(s, "ours", t, "rss"), fig(s, "ours", 1, "rss"))
        }
      }
    }
  ' "$results" "$stages"
  echo
  echo "raw figures: $results, $stages"
fi

if [ "$kernels" = 1 ]; then
  for program in bench_features bench_geometry bench_compose; do
    echo
    echo "== $program"
    "$bin/$program" --benchmark_min_time=0.05
  done
fi
