#!/usr/bin/env bash
# Builds the updater and runs every test: once as a normal build, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the Windows build under Wine. Installs what is missing
# first (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j2
}
run_suite build
if [ "${PELMORA_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_suite build-asan -DPELMORA_SANITIZE=ON
fi

if [ "${PELMORA_SKIP_WINDOWS:-0}" != 1 ]; then
  windows_started=$(date +%s)
  # The Linux build's x11shot takes the Windows window's screenshots (build-windows/tests/win/shots).
  bash scripts/build-windows.sh -DPELMORA_BUILD_TESTS=ON -DPELMORA_X11SHOT="$PWD/build/tools/x11shot"
  # One wineserver for the whole run (CTest's own fixtures would start it too), stopped even
  # when a test fails or the run is interrupted.
  prefix=$PWD/build-windows/wineprefix
  trap 'bash tests/win/wine-prefix.sh stop "$prefix"' EXIT
  bash tests/win/wine-prefix.sh start "$prefix"
  ctest --test-dir build-windows --output-on-failure --no-tests=error -j2
  echo "Windows build and tests: $(($(date +%s) - windows_started)) s"
fi
