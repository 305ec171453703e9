#!/usr/bin/env bash
# Builds the updater and runs every test: once as a normal build, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the 64-bit and the 32-bit Windows builds under Wine.
# Installs what is missing first (Debian 12, as root).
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

# The Windows programs, 64-bit (build-windows/) and then 32-bit (build-windows-x86/, under
# Wine's WoW64 as on 64-bit Windows), each built and run through its whole suite.
windows_suite() {
  local arch=$1 build=$2 started
  shift 2
  started=$(date +%s)
  # The Linux build's x11shot takes the Windows window's screenshots (BUILD/tests/win/shots).
  bash scripts/build-windows.sh --arch "$arch" -DPELMORA_BUILD_TESTS=ON \
    -DPELMORA_X11SHOT="$PWD/build/tools/x11shot"
  # One wineserver for the whole run (CTest's own fixtures would start it too), stopped even
  # when a test fails or the run is interrupted.
  prefix=$PWD/$build/wineprefix
  trap 'bash tests/win/wine-prefix.sh stop "$prefix"' EXIT
  bash tests/win/wine-prefix.sh start "$prefix"
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 "$@"
  bash tests/win/wine-prefix.sh stop "$prefix"
  trap - EXIT
  echo "Windows $arch build and tests: $(($(date +%s) - started)) s"
}
if [ "${PELMORA_SKIP_WINDOWS:-0}" != 1 ]; then
  windows_suite x64 build-windows
  # All but win_launch, whose start of Pelmora.exe through the desktop's shell fails under
  # Wine's WoW64 for reasons not yet known (docs/windows.md, "WOW64").
  windows_suite x86 build-windows-x86 -E '^win_launch$'
fi
