#!/usr/bin/env bash
# Installs the Debian packages that a script needs, only those missing:
#
#   scripts/setup.sh build   the compiler, CMake, Ninja and the libraries the
#                            plug-in and stitch are built with (scripts/demo.sh)
#   scripts/setup.sh fuzz    Clang with libFuzzer and libpng (scripts/fuzz.sh)
#   scripts/setup.sh [test]  build, and what the tests need: Clang for its
#                            pass, GoogleTest, Google Benchmark, the lua5.1
#                            interpreter, file and dpkg-dev for the package,
#                            pngcheck, the MinGW-w64 compiler for the 32-bit
#                            arithmetic check (scripts/test.sh)
#
# Several sets may be named. Quiet when everything is there; otherwise one
# line on standard error names what is installed. Another user than root
# installs through sudo, which cannot ask for a password without a terminal:
# there it needs a sudo rule without one (NOPASSWD), or a first run as root.
# The Windows build installs its own (scripts/build-windows.sh).
set -euo pipefail

build=(g++ cmake ninja-build liblua5.1-0-dev libpng-dev zlib1g-dev libjpeg62-turbo-dev libtiff-dev libisal-dev)
fuzz=(clang libclang-rt-14-dev libpng-dev zlib1g-dev pkg-config)
test=("${build[@]}" clang lua5.1 libgtest-dev libbenchmark-dev file dpkg-dev pngcheck
      g++-mingw-w64-i686-posix)

packages=()
[ $# -gt 0 ] || set -- test
for set in "$@"; do
  case "$set" in
    build) packages+=("${build[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "setup.sh: unknown set '$set' (build, fuzz, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  case " ${missing[*]:-} " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "== installing: ${missing[*]}" >&2
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" != 0 ]; then
  # sudo drops the environment: the front end is passed on the command line.
  apt=(sudo "${apt[@]}")
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup.sh: installing needs root, and there is no sudo; as root run: apt-get install" \
         "${missing[*]}" >&2
    exit 1
  fi
  # sudo asks for a password on the controlling terminal, if there is one.
  if ! sudo -n true 2>/dev/null && ! { : </dev/tty; } 2>/dev/null; then
    echo "setup.sh: installing needs root: sudo asks for a password and there is no terminal to" \
         "type it in; run 'sudo apt-get install ${missing[*]}' once, or this script from a terminal" >&2
    exit 1
  fi
fi
"${apt[@]}" update -qq >&2
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
