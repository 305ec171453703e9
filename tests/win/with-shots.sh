#!/usr/bin/env bash
# Runs a Windows test program that asks for screenshots (tests/win/tst_window.cpp), taking them
# with the Linux build's x11shot from the prefix's Xvfb:
#   with-shots.sh X11SHOT SHOTS_DIR PROGRAM.exe
# The program writes SHOTS_DIR/NAME.request holding "x,y,w,h"; the picture goes to
# SHOTS_DIR/NAME.png, and removing the request lets the program go on.
set -uo pipefail
x11shot=$1 shots=$2 program=$3
here=$(dirname "$0")
mkdir -p "$shots"
shots=$(realpath "$shots")
rm -f "$shots"/*.request
DISPLAY=$(cat "$WINEPREFIX/xvfb.display")
export DISPLAY
# A Windows program sees the build machine's files on drive Z:.
export PELMORA_SHOTS="Z:${shots//\//\\}"
bash "$here/../../cmake/wine-run.sh" "$program" &
test_pid=$!
while kill -0 "$test_pid" 2>/dev/null; do
  for request in "$shots"/*.request; do
    [ -e "$request" ] || continue
    sleep 0.3  # the window's last paint reaches the X server
    echo "shot: ${request%.request}.png"
    "$x11shot" "${request%.request}.png" --crop "$(cat "$request")" || true
    rm -f "$request"
  done
  sleep 0.1
done
wait "$test_pid"
