#!/usr/bin/env bash
# Builds the updater and runs every test: once as a normal build, once under AddressSanitizer
# and UndefinedBehaviorSanitizer. Installs what is missing first (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2
}
run_suite build
if [ "${PELMORA_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_suite build-asan -DPELMORA_SANITIZE=ON
fi
