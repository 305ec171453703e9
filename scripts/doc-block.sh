#!/usr/bin/env bash
# Prints the block of docs/maker-path.md marked "<!-- maker-path: NAME -->": the text between
# the fences that follow the marker. The maker's trial takes step 3's .rc and step 6's server
# block from here, and tests/scripts/tst_maker_path.sh every block it runs.
#   bash scripts/doc-block.sh NAME
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/doc-block.sh NAME" >&2; exit 2; }
doc=$(dirname "$0")/../docs/maker-path.md
text=$(awk -v marker="<!-- maker-path: $1 -->" '
  $0 == marker { armed = 1; next }
  armed == 1 && /^```/ { armed = 2; next }
  armed == 2 && /^```/ { exit }
  armed == 2 { print }' "$doc")
[ -n "$text" ] || { echo "doc-block.sh: docs/maker-path.md has no block marked maker-path: $1" >&2; exit 1; }
printf '%s\n' "$text"
