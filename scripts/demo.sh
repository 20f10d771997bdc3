#!/usr/bin/env bash
# Installs what is missing, builds, and shows the stand-alone host at work:
# its help, then every bundled set of example photos (examples/*/0*.png)
# stitched with auto-crop. The first set becomes mosaic.png in the
# repository root, any further set mosaic-<set>.png beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/setup.sh"
echo "== build"
"$root/scripts/build.sh" "$root/build"
stitch="$root/build/bin/stitch"

echo "== stitch --help"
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
  echo "== stitch --crop examples/$name/0*.png (${#photos[@]} photos)"
  "$stitch" --crop -o "$out" "${photos[@]}"
  echo "mosaic of examples/$name: $out"
done
if [ $found -eq 0 ]; then
  echo "(no example photos in examples/*/0*.png yet: nothing to stitch)"
fi
