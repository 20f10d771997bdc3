#!/usr/bin/env bash
# stitch.exe under Wine against the Linux stitch, case by case: exit code,
# standard output (line ends aside), the status and progress lines on
# standard error, and the mosaic's bytes must be equal. Then non-ASCII file
# names on the command line, which reach stitch.exe as UTF-16.
#
#   compare_with_linux.sh LINUX_BIN WINDOWS_BIN WORK_DIR [SAMPLES_DIR]
#
# The bundled examples always run; the sample sets run when SAMPLES_DIR
# holds them. Wine must be set up by the caller (WINEPREFIX, WINEARCH).
set -euo pipefail
linux="$1"
windows="$2"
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

# Runs one program on one case: NAME PROGRAM... ARGS; leaves NAME.{rc,out,err,png}.
run_case() {
  local name="$1"
  shift
  set +e
  "$@" -o "$work/$name.png" >"$work/$name.out" 2>"$work/$name.err"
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
  if [ -f "$work/$name.linux.png" ] || [ -f "$work/$name.windows.png" ]; then
    cmp -s "$work/$name.linux.png" "$work/$name.windows.png" || problems+=("mosaic bytes")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "same on Windows: $label (exit $(cat "$work/$name.linux.rc"))"
    pass
  else
    fail "$label differs: ${problems[*]} (see $work/$name.*)"
  fi
}

# Every folder of 01.png, 02.png, ... with and without auto-crop.
compare_set() {
  local label="$1" dir="$2"
  local photos=("$dir"/0*.png)
  compare_case "$label" "${photos[@]}"
  compare_case "$label --crop" --crop "${photos[@]}"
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

# Non-ASCII names typed on the command line: Wine hands them to stitch.exe
# as UTF-16, the way a Windows console does; stitch passes them to the
# plug-in as UTF-8. The result must be the mosaic of the ASCII names.
example="$(find "$root/examples" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)"
if [ -n "$example" ]; then
  unicode="$work/фото-日本"
  mkdir -p "$unicode"
  names=()
  i=0
  for photo in "$example"/0*.png; do
    i=$((i + 1))
    cp "$photo" "$unicode/Bild-$i-Ünïcødé-€.png"
    names+=("$unicode/Bild-$i-Ünïcødé-€.png")
  done
  output="$unicode/mosaïque-全景.png"
  set +e
  wine "$windows/stitch.exe" --crop -o "$output" "${names[@]}" >"$work/unicode.out" 2>"$work/unicode.err"
  code=$?
  set -e
  reference="$work/examples_$(basename "$example")_--crop.windows.png"
  if [ $code -ne 0 ]; then
    fail "non-ASCII names: exit $code ($(tr -d '\r' <"$work/unicode.err" | tail -n 3 | tr '\n' ' '))"
  elif ! cmp -s "$output" "$reference"; then
    fail "non-ASCII names: the mosaic differs from the one of the ASCII names"
  elif ! tr -d '\r' <"$work/unicode.err" | grep -qF "mosaïque-全景.png"; then
    fail "non-ASCII names: the output name is not reported as given"
  else
    echo "non-ASCII names on the command line: same mosaic"
    pass
  fi
fi

echo "stitch.exe compared with Linux: $passed passed, $failed failed"
[ $failed -eq 0 ]
