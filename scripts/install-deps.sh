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
# The 32-bit Windows build: its compiler, and 32-bit Wine to run its tests, which Debian has
# only as a package of the i386 architecture. Not when the Windows part is skipped.
i386=0
if [ "${PELMORA_SKIP_WINDOWS:-0}" != 1 ]; then
  packages+=(g++-mingw-w64-i686-posix wine32:i386)
  dpkg --print-foreign-architectures | grep -qx i386 || i386=1
fi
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
  if [ "$i386" = 1 ]; then
    echo "install-deps.sh: adding Debian's i386 architecture (dpkg --add-architecture i386) for 32-bit Wine"
    dpkg --add-architecture i386 || fail "dpkg --add-architecture i386 failed; see its message above"
  fi
  apt-get update -qq || fail "apt-get update failed; check the network and /etc/apt's sources, then run again"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    fail "apt-get install failed for ${missing[*]}; see apt's message above"
fi
