#!/usr/bin/env bash
# The Windows build's first fetch of a Debian source, on a machine whose apt
# has no deb-src entries yet: fetch_source (scripts/build-windows.sh) adds
# them and prints nothing but the unpacked folder on standard output, which
# its callers take as the folder's name. A machine that has run the build
# once has the entries, so only this test keeps that path honest.
#
# Everything happens under an apt configuration of the test's own
# (APT_CONFIG), whose one archive is a local folder serving a small source
# package made here: neither the machine's apt nor the network is touched.
source "$(dirname "$0")/../tools/tool_test_lib.sh"
ROOT="${IS_SOURCE_DIR:?}"
WORK="$(pwd)"  # as the script names its folders, without ".."
# apt reads a local archive as its own unprivileged user.
chmod 755 "$WORK"

# The source package is-probe 1.0 in a flat archive.
mkdir -p package/is-probe-1.0/debian/source archive
(
  cd package/is-probe-1.0
  echo '3.0 (native)' >debian/source/format
  printf 'Source: is-probe\nMaintainer: Test <test@example.invalid>\n\nPackage: is-probe\nArchitecture: all\nDescription: probe\n probe\n' >debian/control
  printf 'is-probe (1.0) unstable; urgency=low\n\n  * Probe.\n\n -- Test <test@example.invalid>  Thu, 01 Jan 2026 00:00:00 +0000\n' >debian/changelog
  printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >debian/rules
  chmod +x debian/rules
  echo "probe contents" >probe.txt
  cd .. && dpkg-source -b is-probe-1.0 && mv is-probe_1.0.* ../archive/
) >archive.log 2>&1 || { fail "making the source package"; sed 's/^/  | /' archive.log >&2; finish; }
(cd archive && dpkg-scansources . >Sources && : >Packages) 2>>archive.log ||
  { fail "indexing the archive"; sed 's/^/  | /' archive.log >&2; finish; }
archive="file:$WORK/archive"

# apt_root LAYOUT: an apt configuration in LAYOUT/ whose only archive is the
# local one, written the way LAYOUT names:
#   list    a deb line in sources.list (the classic file)
#   deb822  a deb stanza in sources.list.d/debian.sources (Debian 12's own)
#   both    a deb line and its deb-src line already in sources.list
apt_root() {
  local etc="$WORK/$1/etc"
  mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d" "$etc/preferences.d" \
           "$WORK/$1/lists/partial" "$WORK/$1/cache/archives/partial"
  case "$1" in
    list) echo "deb [trusted=yes] $archive ./" >"$etc/sources.list" ;;
    deb822) printf 'Types: deb\nURIs: %s\nSuites: ./\nTrusted: yes\n' "$archive" \
              >"$etc/sources.list.d/debian.sources" ;;
    both) printf 'deb [trusted=yes] %s ./\ndeb-src [trusted=yes] %s ./\n' "$archive" "$archive" \
            >"$etc/sources.list" ;;
  esac
  cat >"$WORK/$1/apt.conf" <<CONF
Dir::Etc "$etc";
Dir::State::lists "$WORK/$1/lists";
Dir::Cache "$WORK/$1/cache";
CONF
  # "both" starts with its index made, as on a machine that has one.
  if [ "$1" = both ]; then APT_CONFIG="$WORK/$1/apt.conf" apt-get update -qq >/dev/null 2>&1; fi
}

# fetch LAYOUT: fetch_source is-probe with the script's functions, under
# the layout's apt; standard output in LAYOUT/out.txt, error in err.txt.
fetch() {
  (
    export APT_CONFIG="$WORK/$1/apt.conf"
    # shellcheck source=/dev/null
    source "$ROOT/scripts/build-windows.sh" "$WORK/$1/build"
    fetch_source is-probe
  ) >"$WORK/$1/out.txt" 2>"$WORK/$1/err.txt"
}

for layout in list deb822 both; do
  apt_root "$layout"
  etc="$WORK/$layout/etc"
  folder="$WORK/$layout/build/deps/src/is-probe-1.0"
  fetch "$layout" || { fail "$layout: fetch_source failed"; sed 's/^/  | /' "$WORK/$layout/err.txt" >&2; continue; }
  # Standard output is the folder's name and nothing else.
  [ "$(cat "$WORK/$layout/out.txt")" = "$folder" ] ||
    { fail "$layout: standard output is not the folder alone"; sed 's/^/  | /' "$WORK/$layout/out.txt" >&2; }
  [ "$(cat "$folder/probe.txt" 2>/dev/null)" = "probe contents" ] || fail "$layout: the source was not unpacked"
  case "$layout" in
    list)
      expect_in "$WORK/$layout/err.txt" "== adding deb-src entries" "$layout"
      [ "$(cat "$etc/sources.list.d/debian-src.list" 2>/dev/null)" = "deb-src [trusted=yes] $archive ./" ] ||
        fail "$layout: no deb-src twin of the deb line" ;;
    deb822)
      expect_in "$WORK/$layout/err.txt" "== adding deb-src entries" "$layout"
      grep -q -x 'Types: deb-src' "$etc/sources.list.d/debian-src.sources" 2>/dev/null ||
        fail "$layout: no deb-src copy of debian.sources" ;;
    both)
      expect_not_in "$WORK/$layout/err.txt" "adding deb-src" "$layout"
      [ -z "$(ls -A "$etc/sources.list.d")" ] || fail "$layout: an entry was added to an archive that had one" ;;
  esac
done

# A second run takes the unpacked folder as it is, without apt: the archive
# is gone by then.
rm -rf archive
fetch list || fail "second run: fetch_source failed"
[ "$(cat list/out.txt)" = "$WORK/list/build/deps/src/is-probe-1.0" ] || fail "second run: not the kept folder"

finish
