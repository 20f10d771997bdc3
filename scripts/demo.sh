#!/usr/bin/env bash
# Installs what is missing, builds, and shows the stand-alone host at work:
# its help, then every bundled set of example photos (examples/*/0*.png)
# stitched with auto-crop. The first set becomes mosaic.png in the
# repository root, any further set mosaic-<set>.png beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/setup.sh" build
echo "== build" >&2
# A first build here has neither the tests nor the benchmarks (nothing of
# GoogleTest or Google Benchmark is installed for the demo); a build folder
# that scripts/test.sh configured keeps its settings.
configure=()
[ -f "$root/build/CMakeCache.txt" ] || configure=(-DIS_BUILD_TESTS=OFF -DIS_BUILD_BENCH=OFF)
"$root/scripts/build.sh" "$root/build" ${configure[@]+"${configure[@]}"}
stitch="$root/build/bin/stitch"

echo "== stitch --help" >&2
"$stitch" --help

shopt -s nullglob
first=1
found=0
for set in "$root"/examples/*/; do
  photos=("$set"0*.png)
  [ ${#photos[@]} -ge 2 ] || continue
  found=1
  name="$(basename "$set")"
  if [ $first -eq 1 ]; then out="$root/mosaic.png"; else out="$root/mosaic-$name.png"; fi
  first=0
  echo "== stitch --crop examples/$name/0*.png (${#photos[@]} photos)" >&2
  "$stitch" --crop -o "$out" "${photos[@]}"
  echo "mosaic of examples/$name: $out"
done
if [ $found -eq 0 ]; then
  echo "(no example photos in examples/*/0*.png yet: nothing to stitch)" >&2
fi
