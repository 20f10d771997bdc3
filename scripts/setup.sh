#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, only what is missing.
# Quiet when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  lua5.1 liblua5.1-0-dev
  libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
)
# The Windows cross build is checked only where asked for (IS_WINDOWS_CHECK=1).
if [ "${IS_WINDOWS_CHECK:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-i686)
fi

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
