#!/usr/bin/env bash
# Runs each fuzz target under libFuzzer (clang, ASan+UBSan) for a while:
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]     # default 60
# New inputs that reach new code land in build-fuzz/corpus/<target>/; a crash leaves its input
# in build-fuzz/ (crash-*), to be fixed and then kept in tests/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DPELMORA_FUZZ=ON >/dev/null
ninja -C build-fuzz
for target in build-fuzz/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "build-fuzz/corpus/$name"
  echo "== $name for $seconds s"
  (cd build-fuzz && "tests/fuzz/$name" -max_total_time="$seconds" -max_len=65536 \
    "corpus/$name" "../tests/fuzz/corpus/$name")
done
