#!/usr/bin/env bash
# Fuzzes the PNG reader with libFuzzer for FUZZ_SECONDS seconds (default
# 60), seeded with a small file of every PNG kind and the fixtures of what
# earlier runs found (tests/image/fuzz_findings). A separate small build
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-fuzz/. Whatever it finds is left in build-fuzz/findings/ and
# fails the run: add the file to tests/image/fuzz_findings/ and mend the
# reader.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-clang++}"
"$root/scripts/setup.sh" fuzz
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }
mkdir -p "$out/obj" "$out/seeds" "$out/corpus" "$out/findings"

echo "== fuzz build ($cxx)" >&2
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -I"$root" -DIS_CHECK_CONTRACTS)
png_cflags="$(pkg-config --cflags libpng 2>/dev/null || true)"
png_libs="$(pkg-config --libs libpng 2>/dev/null || echo -lpng)"
objects=()
for src in "$root"/image/*.cpp "$root"/platform/*.cpp "$root"/platform/posix/*.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" -fsanitize=address,undefined,fuzzer-no-link $png_cflags -c "$src" -o "$obj"
  objects+=("$obj")
done
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" -fsanitize=address,undefined,fuzzer $png_cflags \
  "$root/tests/fuzz/png_read_fuzz.cpp" "${objects[@]}" $png_libs -lz -o "$out/png_read_fuzz"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -O1 -I"$root" $png_cflags "$root/tests/fuzz/png_seeds.cpp" $png_libs -lz \
  -o "$out/png_seeds"
"$out/png_seeds" "$out/seeds"
if [ -d "$root/tests/image/fuzz_findings" ]; then
  cp "$root"/tests/image/fuzz_findings/*.png "$out/seeds/" 2>/dev/null || true
fi

echo "== fuzzing the PNG reader for ${seconds} s" >&2
# The reader's own messages (libpng's) would flood the log: the target's
# standard error is closed; a finding is replayed below with it open.
status=0
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
"$out/png_read_fuzz" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
  -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/findings/" \
  "$out/corpus" "$out/seeds" >"$out/fuzz.log" 2>&1 || status=$?
grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE" "$out/fuzz.log" || true
if [ $status -ne 0 ]; then
  tail -30 "$out/fuzz.log" >&2
  for finding in "$out"/findings/*; do
    [ -e "$finding" ] || continue
    echo "fuzz: finding $finding; replayed:" >&2
    "$out/png_read_fuzz" "$finding" >&2 || true
  done
  echo "fuzz: the PNG reader failed; add the finding to tests/image/fuzz_findings/" >&2
  exit 1
fi
executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log")"
echo "fuzz: ${executed:-?} inputs, no finding"
