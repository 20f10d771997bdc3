#!/usr/bin/env bash
# Builds the Windows DLL, its Lua host and stitch.exe (scripts/build-windows.sh)
# and tests them under Wine, in a throw-away 32-bit prefix:
#
#   - ctest in the Windows build: the DLL's exports and imports, the unit
#     tests, the Lua boundary tests through lua.exe, and cancellation
#     through a named kernel event set from another thread of a host;
#   - stitch.exe against the Linux stitch on the bundled examples and the
#     sample sets, with and without auto-crop, and non-ASCII names on the
#     command line; Ctrl-C in stitch.exe;
#   - the Windows runtime's mathematics functions against glibc's, on the
#     calls a Linux run of the job makes (reported, not failed).
#
#   scripts/test-windows.sh
#
# The Linux build is build/ (built here when needed), the Windows build
# build-windows/ (IS_DEBUG_INFO as for scripts/test.sh). The sample sets
# are IS_SAMPLES_DIR, else shared/samples beside the repository
# (../shared/samples, or ../../shared/samples from a work tree one folder
# deeper); without them those cases are skipped and say so.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_dir="${IS_LINUX_BUILD_DIR:-$root/build}"
windows_dir="${IS_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="$(nproc 2>/dev/null || echo 2)"

"$root/scripts/build-windows.sh" "$windows_dir" -DIS_WERROR=ON -DIS_DEBUG_INFO="${IS_DEBUG_INFO:-full}"
echo "== Linux build for the comparison" >&2
"$root/scripts/setup.sh" test
"$root/scripts/build.sh" "$linux_dir"

# shellcheck source=scripts/samples.sh
source "$root/scripts/samples.sh"
samples="${IS_SAMPLES_DIR:-$(default_samples "$root")}"

# A fresh 32-bit prefix for this run only; wine32 alone is installed, and
# no X server is needed. The Mono and Gecko installers are not offered.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/is-wine.XXXXXX")"
work="$windows_dir/test-work"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$work/math"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine hands the command line to programs as UTF-16 decoded from the
# locale's encoding.
export LC_ALL=C.UTF-8
unset DISPLAY
echo "== Wine prefix ($WINEARCH)" >&2
# One server and its services (winedevice.exe and the rest) for the whole
# run, started here with their output away: a service that a test program
# started would hold that test's output open until the server ended, so
# ctest would count it running to the end and one of its slots would stay
# taken. The cleanup ends the server.
wineserver -p >/dev/null 2>&1 </dev/null
wineboot -i >/dev/null 2>&1 </dev/null

echo "== tests under Wine" >&2
# Wine 8.0 itself now and then dies with SIGSEGV as a test program ends
# (about one process in a thousand, after the program has reported its
# result). Only a failure of that kind is run again, once
# (tests/windows/exit_crashes.sh tells it apart); any other failure fails
# the run at once, so that a race cannot pass on its second try.
first_pass="$windows_dir/Testing/first-pass.out"
mkdir -p "$windows_dir/Testing"
if ! (cd "$windows_dir" && ctest --output-on-failure -j "$jobs") | tee "$first_pass"; then
  again="$(bash "$root/tests/windows/exit_crashes.sh" "$windows_dir" "$first_pass")"
  failed="$(sed -n 's/^[[:space:]]*[0-9]\{1,\} - \([^ ]*\) (.*)$/\1/p' "$first_pass" | sort -u)"
  if [ -z "$again" ] || [ "$(printf '%s\n' "$again" | sort -u)" != "$failed" ]; then
    echo "windows: tests failed (only a crash of Wine after a program reported success is repeated)" >&2
    exit 1
  fi
  echo "== again, after Wine crashed as they ended: $(echo $again)"
  pattern="^($(printf '%s\n' "$again" | sed 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd '|'))\$"
  (cd "$windows_dir" && ctest --output-on-failure -R "$pattern")
fi

echo "== stitch.exe against the Linux stitch" >&2
bash "$root/tests/windows/compare_with_linux.sh" "$linux_dir/bin" "$windows_dir/bin" "$work/compare" "$samples"

echo "== Ctrl-C in stitch.exe" >&2
bash "$root/tests/windows/stitch_interrupt.sh" "$windows_dir/bin" "$linux_dir/bin/is_fixture_png" "$work/interrupt"

echo "== mathematics functions: the Windows runtime against glibc" >&2
mkdir -p "$work/math"
cc -O2 -shared -fPIC -I"$root" -o "$work/math/libis_math_record.so" "$root/tests/windows/math_record.c" -ldl
record="$work/math/calls.bin"
if [ -n "$samples" ]; then
  sets=("$samples"/arches_strip "$samples"/arches_portrait "$samples"/petra)
else
  sets=("$root"/examples/*/)
fi
# One thread: the recorder keeps one table for the process, and the calls
# are the same on any number.
for set in "${sets[@]}"; do
  IMAGESTITCHING_THREADS=1 IS_MATH_RECORD="$record" LD_PRELOAD="$work/math/libis_math_record.so" \
    "$linux_dir/bin/stitch" -q -o "$work/math/mosaic.png" "$set"/0*.png >/dev/null
done
echo "calls recorded from: ${sets[*]#"$root/"}"
wine "$windows_dir/bin/math_compare.exe" "$record"
echo "windows: all passed"
