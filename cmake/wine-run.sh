#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest (wine64, or WoW64 for a 32-bit one). The prefix
# must be given (WINEPREFIX): the tests never touch the user's own ~/.wine.
set -uo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=${WINEDEBUG:--all}
# The prefix's Xvfb (tests/win/wine-prefix.sh), where the windows of the tests appear.
if [ -s "$WINEPREFIX/xvfb.display" ]; then
  DISPLAY=$(cat "$WINEPREFIX/xvfb.display")
  export DISPLAY
fi
# No Mono or Gecko installer, and no menu entries or file associations in the user's home.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}

# The output goes through a file: helpers that Wine starts on a program's behalf (services,
# the device host, the desktop) outlive it holding its standard handles, and CTest would wait
# for them to let go of its pipe.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
wine "$@" <'/dev/null' >"$output" 2>&1 || status=$?
cat "$output"
exit "$status"
