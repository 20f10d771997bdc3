#!/usr/bin/env bash
# End to end through the stand-alone host: three overlapping views of one
# picture stitch into a mosaic that matches the picture, and the cropped
# mosaic has no uncovered border pixel.  run_views.sh BIN_DIR
set -euo pipefail
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
mkdir "$work/views"
"$bin/e2e_fixture" make "$work/views"

"$bin/stitch" --script "$here/stitch_views.lua" "$work/views" "$work/mosaic.png"
"$bin/e2e_fixture" compare "$work/views" "$work/mosaic.png"

"$bin/stitch" --script "$here/stitch_views.lua" "$work/views" "$work/cropped.png" crop
"$bin/e2e_fixture" compare "$work/views" "$work/cropped.png" --cropped

# Nothing of the plug-in's own is left in the temporary folder.
if ls "$work"/tmpis* >/dev/null 2>&1; then
  echo "temporary files left behind" >&2
  exit 1
fi
