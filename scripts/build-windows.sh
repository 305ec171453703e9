#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 (static), for 64-bit Windows into
# build-windows/ or for 32-bit Windows into build-windows-x86/:
#   bash scripts/build-windows.sh [--arch x64|x86] [-DNAME=VALUE ...]
#   bash scripts/build-windows.sh [--arch x64|x86] --openssl-only
# x64 is the default. The arguments are CMake cache settings, the same as the Linux build's
# (PELMORA_UPDATE_HOST, PELMORA_PUBLISHER_NAME, PELMORA_PUBLISHER_CA, PELMORA_DOWNLOAD_CAP_MIB,
# PELMORA_REQUIRE_ADMIN). The build folder is the test build (RelWithDebInfo, with the Windows
# tests unless -DPELMORA_BUILD_TESTS=OFF); a shipping build configures a folder of its own
# (docs/maker-path.md, step 2), for which --openssl-only builds OpenSSL and stops.
# Debian has no OpenSSL for mingw, so the first run builds static libcrypto and libssl from
# Debian's own source package into the build folder's openssl/ (or the folder named below) and
# later runs reuse them. Installs what is missing from Debian's packages (as root).
set -eEuo pipefail
cd "$(dirname "$0")/.."
arch=x64
if [ "${1:-}" = --arch ]; then
  arch=${2:-}
  shift 2 || true
fi
root=$PWD
case $arch in
  x64)
    build=$root/build-windows
    host=x86_64-w64-mingw32
    openssl_target=mingw64
    ;;
  x86)
    build=$root/build-windows-x86
    host=i686-w64-mingw32
    openssl_target=mingw
    ;;
  *)
    echo "build-windows.sh: --arch takes x64 or x86, not '$arch'" >&2
    exit 2
    ;;
esac
openssl_only=0
if [ "${1:-}" = --openssl-only ]; then
  [ $# -eq 1 ] || { echo "build-windows.sh: --openssl-only takes no other arguments" >&2; exit 2; }
  openssl_only=1
fi
# Each architecture's OpenSSL may be one made before: PELMORA_WINDOWS_OPENSSL_DIR for x64,
# PELMORA_WINDOWS_X86_OPENSSL_DIR for x86.
if [ "$arch" = x86 ]; then
  openssl_dir=${PELMORA_WINDOWS_X86_OPENSSL_DIR:-$build/openssl}
else
  openssl_dir=${PELMORA_WINDOWS_OPENSSL_DIR:-$build/openssl}
fi

# Assembly stays on: it makes SHA-256, and with it the signature check, about 4x faster.
# OpenSSL compiles in the folders of its configuration file, engines and providers, all under
# the prefix given to Configure. The programs read none of them, but a folder of the build
# machine there would be read by Windows as a folder on the current drive, which any user may
# create; so the prefix is a folder under System32, which only administrators can write, and
# the libraries are installed into the build folder through DESTDIR. A 32-bit program on 64-bit
# Windows has System32 redirected to SysWOW64, which is as closed (docs/windows.md, "WOW64").
openssl_windows_prefix=C:/Windows/System32/OpenSSL
openssl_options=("$openssl_target" "--cross-compile-prefix=$host-" CC=gcc-posix CXX=g++-posix
  no-shared no-tests no-engine no-module no-dso "--prefix=$openssl_windows_prefix" --libdir=lib)

step_started=0
step() {
  step_started=$(date +%s%N)
  echo "== $*"
}
step_done() {
  local tenths=$((($(date +%s%N) - step_started) / 100000000))
  echo "== done in $((tenths / 10)).$((tenths % 10)) s"
}

# Every failure of the set-up ends with one line saying what failed and what to do; a command
# that fails without its own message is named by this trap.
die() {
  echo "build-windows.sh: $*" >&2
  exit 1
}
trap 'echo "build-windows.sh: \"$BASH_COMMAND\" failed (exit $?) at line $LINENO; its output is above" >&2' ERR

# `apt-get source` needs deb-src entries; Debian's images ship only binary ones. Entries the
# machine already has are used first; else ours cover the release and its updates, and the
# security suite when its source lists can be had: that is where OpenSSL's fixes arrive first,
# and the programs carry their own copy.
. scripts/apt-sources.sh
have_openssl_source() { [ -n "$(apt-cache showsrc openssl 2>/dev/null)" ]; }
ensure_deb_src() {
  if have_openssl_source; then return; fi
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "/etc/os-release names no release; this script needs Debian 12 (bookworm)"
  if [ -n "$(apt_uri /etc/apt deb-src "$codename")" ]; then
    echo "Using the deb-src entries the machine already has"
    apt-get update -qq || echo "(apt-get update reported errors; going on with the lists it got)"
    if have_openssl_source; then return; fi
  fi
  local main security_uri
  main=$(apt_uri /etc/apt deb "$codename")
  [ -n "$main" ] || die "no apt entry installs $codename's packages (looked in /etc/apt/sources.list and sources.list.d); add Debian's archive for $codename and run again"
  deb_src /etc/apt/sources.list.d/pelmora-deb-src.sources "$main" "$codename $codename-updates" ||
    die "could not fetch the source lists of $codename from $main; check the network and that the archive is reachable, then run again"
  local security=/etc/apt/sources.list.d/pelmora-deb-src-security.sources
  security_uri=$(apt_uri /etc/apt deb "$codename-security")
  if [ -z "$security_uri" ] || ! deb_src "$security" "$security_uri" "$codename-security"; then
    echo "No source lists from $codename-security; using the release's own OpenSSL source"
    rm -f "$security"
  fi
  have_openssl_source ||
    die "apt knows no source package of openssl even with deb-src entries for $main; check /etc/apt/sources.list.d/pelmora-deb-src.sources"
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
  installed=$(dpkg-query -W -f='${Version}\n' libssl3 2>/dev/null | head -n 1 || true)
  rm -rf "$openssl_dir/src"
  mkdir -p "$openssl_dir/src"
  for version in $(apt-cache showsrc openssl | awk '/^Version:/ { print $2 }' | sort -rVu); do
    if (cd "$openssl_dir/src" && apt-get source -qq --download-only "openssl=$version"); then
      break
    fi
    echo "(openssl $version can't be fetched; trying the next older source)"
    rm -f "$openssl_dir"/src/*
  done
  dsc=$(find "$openssl_dir/src" -maxdepth 1 -name 'openssl_*.dsc' | head -n 1)
  [ -n "$dsc" ] || die "no version of Debian's openssl source could be downloaded (apt-get source); check the network and the deb-src entries, then run again"
  echo "OpenSSL source $(basename "$dsc" .dsc) (installed libssl3: ${installed:-none})"
  dpkg-source -x "$dsc" "$openssl_dir/src/openssl" >"$openssl_dir/unpack.log" 2>&1 ||
    die "unpacking $dsc failed (dpkg-source -x); see $openssl_dir/unpack.log"
  # Debian's pic.patch makes the 32-bit assembly reach its data through an ELF GOT, for its own
  # shared libraries on i386; a Windows object can't express that, so the 32-bit Windows build
  # takes the assembly as OpenSSL ships it. The patch changes nothing else.
  if [ "$arch" = x86 ]; then
    patch -R -p1 -d "$openssl_dir/src/openssl" <"$openssl_dir/src/openssl/debian/patches/pic.patch" \
      >>"$openssl_dir/unpack.log" 2>&1 ||
      die "taking Debian's pic.patch out of OpenSSL for 32-bit mingw failed; see $openssl_dir/unpack.log"
  fi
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
  rm -rf "$openssl_dir/prefix" "$openssl_dir/stage"
  local log=$openssl_dir/build.log
  # Chained: set -e doesn't hold inside the condition of an if.
  if ! (
    cd "$openssl_dir/src/openssl" &&
      ./Configure "${openssl_options[@]}" &&
      make -j2 build_libs &&
      make install_dev DESTDIR="$openssl_dir/stage/" &&
      mv "$openssl_dir/stage/$openssl_windows_prefix" "$openssl_dir/prefix" &&
      rm -rf "$openssl_dir/stage"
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
if [ "$openssl_only" = 1 ]; then
  echo "== OpenSSL for mingw ($arch): $openssl_dir/prefix (PELMORA_OPENSSL_PREFIX of a Windows build)"
  exit 0
fi

host_arch=${host%%-*}
step "CMake configure and build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$host_arch.cmake" \
  -DPELMORA_OPENSSL_PREFIX="$openssl_dir/prefix" "$@" >/dev/null
ninja -C "$build" -j2
step_done
