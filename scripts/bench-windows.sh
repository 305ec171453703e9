#!/usr/bin/env bash
# One whole update of a file larger than a 32-bit process can map, through the Windows window
# under Wine, with its time and peak memory:
#   bash scripts/bench-windows.sh [--arch x86|x64] [SIZE_MIB]     (default: x86, 2600 MiB)
# Needs about three times SIZE_MIB of free disk (the signed file, its unsigned draft while it is
# made, and the updated copy).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=x86
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch takes x86 or x64}
  shift 2
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build bench-windows-large
build=build-windows
[ "$arch" = x86 ] && build=build-windows-x86
bash scripts/build-windows.sh --arch "$arch" -DPELMORA_BUILD_TESTS=ON
ninja -C "$build" bench-large-update
export WINEPREFIX=$PWD/$build/wineprefix
trap 'bash tests/win/wine-prefix.sh stop "$WINEPREFIX"' EXIT
bash tests/win/wine-prefix.sh start "$WINEPREFIX"
./build/bench/bench-windows-large "$build/tests/win/bench-large-update.exe" "${1:-2600}"
