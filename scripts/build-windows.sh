#!/usr/bin/env bash
# Cross-builds the Windows programs into build-windows/ with mingw-w64 (64-bit, static):
#   bash scripts/build-windows.sh [-DNAME=VALUE ...]
# The arguments are CMake cache settings, the same as the Linux build's (PELMORA_UPDATE_HOST,
# PELMORA_PUBLISHER_NAME, PELMORA_PUBLISHER_CA, PELMORA_DOWNLOAD_CAP_MIB, PELMORA_REQUIRE_ADMIN).
# Debian has no OpenSSL for mingw, so the first run builds static libcrypto and libssl from
# Debian's own source package into build-windows/openssl/ (or $PELMORA_WINDOWS_OPENSSL_DIR)
# and later runs reuse them. Installs what is missing from Debian's packages (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
openssl_dir=${PELMORA_WINDOWS_OPENSSL_DIR:-$build/openssl}
host=x86_64-w64-mingw32

# Assembly stays on: it makes SHA-256, and with it the signature check, about 4x faster.
openssl_options=(mingw64 "--cross-compile-prefix=$host-" CC=gcc-posix CXX=g++-posix
  no-shared no-tests no-engine no-module no-dso)

step_started=0
step() {
  step_started=$(date +%s%N)
  echo "== $*"
}
step_done() {
  local tenths=$((($(date +%s%N) - step_started) / 100000000))
  echo "== done in $((tenths / 10)).$((tenths % 10)) s"
}

# `apt-get source` needs deb-src entries; Debian's images ship only binary ones. Ours cover the
# release and its updates, and the security suite when its source lists can be had: that is
# where OpenSSL's fixes arrive first, and the programs carry their own copy.
ensure_deb_src() {
  if [ -n "$(apt-cache showsrc openssl 2>/dev/null)" ]; then return; fi
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local main security_uri
  main=$(mirror_of "$codename")
  [ -n "$main" ] || { echo "no apt entry for $codename to take the source from" >&2; exit 1; }
  deb_src /etc/apt/sources.list.d/pelmora-deb-src.sources "$main" "$codename $codename-updates"
  local security=/etc/apt/sources.list.d/pelmora-deb-src-security.sources
  security_uri=$(mirror_of "$codename-security")
  if [ -z "$security_uri" ] || ! deb_src "$security" "$security_uri" "$codename-security"; then
    echo "No source lists from $codename-security; using the release's own OpenSSL source"
    rm -f "$security"
  fi
}
# The archive the machine already installs SUITE's binary packages from (deb822 entries or
# one-line ones), so that the sources come from the same place.
mirror_of() {
  local suite=$1
  {
    awk -v suite="$suite" '
      /^Types:/ { types = $0 } /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && types ~ /deb( |$)/) print uri }
      /^$/ { types = ""; uri = "" }' /etc/apt/sources.list.d/*.sources 2>/dev/null
    awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | head -n 1
}
deb_src() {  # FILE URI SUITES: writes a deb-src entry and fetches its lists alone
  printf '%s\n' "Types: deb-src" "URIs: $2" "Suites: $3" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$1"
  apt-get update -qq -o Dir::Etc::SourceList="$1" -o Dir::Etc::SourceParts=- \
    -o APT::Get::List-Cleanup=0
}

# The newest source that can be fetched: a suite's lists may name files that its pool no
# longer (or not yet) serves. It may be newer than the installed libssl3.
fetch_openssl_source() {
  local installed version dsc
  installed=$(dpkg-query -W -f='${Version}' libssl3 2>/dev/null || true)
  rm -rf "$openssl_dir/src"
  mkdir -p "$openssl_dir/src"
  for version in $(apt-cache showsrc openssl | awk '/^Version:/ { print $2 }' | sort -rVu); do
    if (cd "$openssl_dir/src" && apt-get source -qq --download-only "openssl=$version"); then
      break
    fi
    echo "(openssl $version can't be fetched; trying the next older source)"
    rm -f "$openssl_dir"/src/*
  done
  dsc=$(ls "$openssl_dir"/src/openssl_*.dsc)
  echo "OpenSSL source $(basename "$dsc" .dsc) (installed libssl3: ${installed:-none})"
  dpkg-source -x "$dsc" "$openssl_dir/src/openssl" >/dev/null 2>&1
}

build_openssl() {
  local stamp=$openssl_dir/prefix/pelmora-build.txt
  if [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "${openssl_options[*]}" ]; then
    echo "== OpenSSL for mingw: reusing $(head -1 "$stamp") in $openssl_dir/prefix"
    return
  fi
  step "OpenSSL for mingw: fetching Debian's source"
  ensure_deb_src
  fetch_openssl_source
  step_done
  step "OpenSSL for mingw: building static libcrypto and libssl (make -j2 build_libs)"
  rm -rf "$openssl_dir/prefix"
  local log=$openssl_dir/build.log
  if ! (
    cd "$openssl_dir/src/openssl"
    ./Configure "${openssl_options[@]}" --prefix="$openssl_dir/prefix" --libdir=lib
    make -j2 build_libs
    make install_dev
  ) >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "OpenSSL for mingw failed to build; the whole output is in $log" >&2
    exit 1
  fi
  {
    basename "$(ls "$openssl_dir"/src/openssl_*.dsc)" .dsc
    echo "${openssl_options[*]}"
  } >"$stamp"
  rm -rf "$openssl_dir/src"
  step_done
}

step "Debian packages"
bash scripts/install-deps.sh
step_done
mkdir -p "$build"
build_openssl

step "CMake configure and build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DPELMORA_OPENSSL_PREFIX="$openssl_dir/prefix" "$@" >/dev/null
ninja -C "$build" -j2
step_done
