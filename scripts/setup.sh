#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, only what is missing.
# Quiet when everything is there.
set -euo pipefail

packages=(
  build-essential clang cmake ninja-build pkg-config
  lua5.1 liblua5.1-0-dev
  libpng-dev zlib1g-dev
  libjpeg62-turbo-dev libtiff-dev dpkg-dev
  libgtest-dev libbenchmark-dev
  g++-mingw-w64-i686
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
