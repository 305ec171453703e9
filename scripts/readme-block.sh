#!/usr/bin/env bash
# Prints the README's block marked "<!-- maker-path: NAME -->": the text between the fences
# that follow the marker. The maker's trial takes step 3's .rc and step 6's server block from
# here, and tests/scripts/tst_maker_path.sh every block it runs.
#   bash scripts/readme-block.sh NAME
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/readme-block.sh NAME" >&2; exit 2; }
readme=$(dirname "$0")/../README.md
text=$(awk -v marker="<!-- maker-path: $1 -->" '
  $0 == marker { armed = 1; next }
  armed == 1 && /^```/ { armed = 2; next }
  armed == 2 && /^```/ { exit }
  armed == 2 { print }' "$readme")
[ -n "$text" ] || { echo "readme-block.sh: README.md has no block marked maker-path: $1" >&2; exit 1; }
printf '%s\n' "$text"
