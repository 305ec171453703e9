#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins libqt6test6 libgl-dev
  libssl-dev openssl osslsigncode
  fonts-wqy-microhei
  xvfb xauth xdotool python3 curl
  nginx
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine doctest-dev dpkg-dev make perl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
