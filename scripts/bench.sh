#!/usr/bin/env bash
# Builds and runs the update benchmarks: bash scripts/bench.sh [SIZE_MIB ...]   (default 200 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j2 bench-update bench-resume
sizes=("${@:-200}")
[ $# -eq 0 ] && sizes=(200 1024)
for size in "${sizes[@]}"; do
  QT_QPA_PLATFORM=offscreen ./build/bench/bench-update "$size"
done
QT_QPA_PLATFORM=offscreen ./build/bench/bench-resume "${sizes[0]}"
