# Shared by the tests that drive stitch as a user would. Sourced with the
# folder of the built programs as $1; gives STITCH, FIXTURE, a fresh WORK
# folder and a private, empty TMPDIR, and small checking helpers.
set -euo pipefail

BIN="$(cd "$1" && pwd)"
STITCH="$BIN/stitch"
FIXTURE="$BIN/is_fixture_png"
TEST_NAME="$(basename "$0" .sh)"
WORK="$BIN/../tests/tool_work/$TEST_NAME"
rm -rf "$WORK"
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp"
cd "$WORK"

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_code WANT LABEL -- COMMAND...: runs COMMAND with stdout in out.txt
# and stderr in err.txt and checks its exit code.
expect_code() {
  local want="$1" label="$2"
  shift 3
  local code=0
  "$@" >out.txt 2>err.txt || code=$?
  if [ "$code" != "$want" ]; then
    fail "$label: exit code $code, expected $want"
    sed 's/^/  | /' err.txt >&2
  fi
}

# expect_in FILE TEXT LABEL: FILE holds the fixed string TEXT.
expect_in() {
  grep -q -F -- "$2" "$1" || { fail "$3: '$2' not in $1"; sed 's/^/  | /' "$1" >&2; }
}

expect_not_in() {
  if grep -q -F -- "$2" "$1"; then fail "$3: '$2' in $1"; fi
}

# No temporary file of the plug-in is left in the private TMPDIR.
expect_no_temp_files() {
  local left
  left="$(ls -A "$TMPDIR")"
  if [ -n "$left" ]; then
    fail "$1: left in TMPDIR: $left"
    rm -rf "${TMPDIR:?}"/*
  fi
}

# Photos made by the photo fixture from the bundled example (where stitch
# reads JPEG and TIFF files).
PHOTOS="$BIN/is_fixture_photos"
EXAMPLE="${IS_SOURCE_DIR:-$BIN/../..}/examples/arches_strip"

# make_photos NAME EXT COUNT SETTINGS...: NAME-1.EXT ... NAME-COUNT.EXT from
# the first COUNT photos of the example, at half size to keep tests quick.
make_photos() {
  local name="$1" ext="$2" count="$3"
  shift 3
  for ((i = 1; i <= count; ++i)); do
    "$PHOTOS" convert "$EXAMPLE/0$i.png" "$name-$i.$ext" half "$@" || fail "make_photos $name: $*"
  done
}

# stitch_photos NAME EXT COUNT: stitches NAME-1.EXT ... into NAME.png.
stitch_photos() {
  local name="$1" ext="$2" count="$3" files=()
  for ((i = 1; i <= count; ++i)); do files+=("$name-$i.$ext"); done
  expect_code 0 "$name" -- "$STITCH" "${files[@]}" -o "$name.png"
  expect_no_temp_files "$name"
}

# same_mosaic A B: A.png and B.png are the same file, byte for byte.
same_mosaic() {
  cmp -s "$1.png" "$2.png" || fail "$1 and $2: the mosaics differ"
}

# wait_for FILE TEXT: until FILE holds TEXT (at most 20 s).
wait_for() {
  for _ in $(seq 200); do
    grep -q -F -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "timed out waiting for '$2' in $1"
  sed 's/^/  | /' "$1" >&2
  return 1
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$TEST_NAME: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$TEST_NAME: all checks passed"
}
