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
  nginx squid
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine doctest-dev dpkg-dev make perl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  fail() {
    echo "install-deps.sh: $*" >&2
    exit 1
  }
  [ "$(id -u)" = 0 ] || fail "installing ${missing[*]} needs root; run the command again as root"
  command -v apt-get >/dev/null || fail "no apt-get: this needs Debian 12 (bookworm)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || fail "apt-get update failed; check the network and /etc/apt's sources, then run again"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    fail "apt-get install failed for ${missing[*]}; see apt's message above"
fi
