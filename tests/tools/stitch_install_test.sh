#!/usr/bin/env bash
# cmake --install into a scratch prefix, then the installed stitch stitches
# the installed example, also after the prefix has moved; the man page
# covers every option of --help; the Debian package holds the same files
# and its dependencies are computed.
#   stitch_install_test.sh BIN CMAKE CPACK SANITIZE WITH_JPEG_TIFF
source "$(dirname "$0")/tool_test_lib.sh"
CMAKE="$2"
CPACK="$3"
SANITIZE="$4"
WITH_JPEG_TIFF="$5"

"$CMAKE" --install "$IS_BINARY_DIR" --prefix "$WORK/prefix" >install.txt 2>&1 ||
  { fail "cmake --install"; sed 's/^/  | /' install.txt >&2; }
plugin="$(cd "$WORK/prefix" && find . -name libimagestitching.so)"
docs="$WORK/prefix/share/doc/imagestitching"
for file in bin/stitch bin/inspect share/man/man1/stitch.1 share/doc/imagestitching/README.md \
            share/doc/imagestitching/examples/arches_strip/01.png; do
  [ -f "$WORK/prefix/$file" ] || fail "install: no $file"
done
[ -n "$plugin" ] && [ "$(dirname "$plugin")" != ./bin ] || fail "install: the plug-in is at '$plugin'"

# The installed stitch finds the installed plug-in, not the build's.
expect_code 0 "installed stitch" -- "$WORK/prefix/bin/stitch" --crop "$docs/examples/arches_strip/" -o installed.png
expect_in out.txt "registered - ImageStitching plug-in" "installed stitch"
expect_in err.txt "stitch: ImageStitching:OK" "installed stitch"
expect_no_temp_files "installed stitch"
expect_code 0 "built stitch" -- "$STITCH" --crop "$IS_SOURCE_DIR/examples/arches_strip/0"*.png -o built.png
cmp -s installed.png built.png || fail "installed stitch: another mosaic than the built one"
mv "$WORK/prefix" "$WORK/moved"
expect_code 0 "moved prefix" -- "$WORK/moved/bin/stitch" -q "$WORK/moved/share/doc/imagestitching/examples/arches_strip" -o moved.png
[ -s moved.png ] || fail "moved prefix: no mosaic"

# Every option that --help names is in the man page.
"$STITCH" --help > help.txt
sed 's/\\-/-/g' "$WORK/moved/share/man/man1/stitch.1" > man.txt
options="$(grep -o -E '(^|[ ,])--?[a-z][a-z-]*' help.txt | tr -d ' ,' | sort -u)"
[ "$(echo "$options" | wc -l)" -ge 10 ] || fail "man page: only $(echo "$options" | wc -l) options found in --help"
for option in $options; do
  grep -q -F -- "$option" man.txt || fail "man page: no $option"
done

# The Debian package, where dpkg-shlibdeps can compute its dependencies.
if [ "$SANITIZE" != ON ] && [ "$SANITIZE" != 1 ] && command -v dpkg-shlibdeps >/dev/null 2>&1; then
  "$CPACK" -G DEB --config "$IS_BINARY_DIR/CPackConfig.cmake" -B "$WORK/package" >cpack.txt 2>&1 ||
    { fail "cpack"; sed 's/^/  | /' cpack.txt >&2; }
  deb="$(ls "$WORK"/package/*.deb 2>/dev/null | head -n 1)"
  if [ -n "$deb" ]; then
    dpkg-deb -c "$deb" > contents.txt
    for file in ./usr/bin/stitch ./usr/bin/inspect "./usr/${plugin#./}" ./usr/share/man/man1/stitch.1 \
                ./usr/share/doc/imagestitching/README.md; do
      grep -q -E " $file\$" contents.txt || fail "package: no $file"
    done
    depends="$(dpkg-deb -f "$deb" Depends)"
    libraries="libpng16-16 liblua5.1-0"
    if [ "$WITH_JPEG_TIFF" = ON ] || [ "$WITH_JPEG_TIFF" = 1 ]; then libraries="$libraries libjpeg62-turbo libtiff6"; fi
    for library in $libraries; do
      case "$depends" in *"$library"*) ;; *) fail "package: no dependency on $library ($depends)" ;; esac
    done
    dpkg-deb -x "$deb" "$WORK/unpacked"
    expect_code 0 "packaged stitch" -- "$WORK/unpacked/usr/bin/stitch" --crop \
      "$WORK/unpacked/usr/share/doc/imagestitching/examples/arches_strip" -o packaged.png
    cmp -s packaged.png built.png || fail "packaged stitch: another mosaic than the built one"
  else
    fail "cpack made no package"
  fi
fi

finish
