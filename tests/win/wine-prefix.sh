#!/usr/bin/env bash
# The Wine prefix the Windows tests run in, inside the build folder (never the user's ~/.wine):
#   wine-prefix.sh start PREFIX   makes the prefix the first time, then starts its wineserver
#                                 in persistent mode so that programs don't wait for it to
#                                 linger out
#                                 and an Xvfb for the prefix's windows (its display number in
#                                 PREFIX/xvfb.display, which cmake/wine-run.sh reads)
#   wine-prefix.sh stop PREFIX    stops that wineserver, whatever still runs in the prefix, and
#                                 the Xvfb
set -euo pipefail
action=$1
export WINEPREFIX=${2:?usage: wine-prefix.sh start|stop PREFIX}
export WINEDEBUG=-all
# No Mono or Gecko installer, and no menu entries or file associations in the user's home.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# What the prefix adds to Wine's defaults:
# - Chinese text: Wine has no SimSun or Microsoft YaHei, the faces that a Chinese Windows
#   names; they are substituted with WenQuanYi Micro Hei (Debian's fonts-wqy-microhei).
# - No window manager runs under Xvfb, so Wine must not leave windows undecorated by
#   expecting one to draw their frames: screenshots then show the real title bar.
# - A program that crashes ends with its backtrace on the test's output, instead of waiting
#   for someone to close Wine's crash dialog until the test times out.
registry() {
  local font="WenQuanYi Micro Hei" face
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
  for face in SimSun 宋体 NSimSun 新宋体 "Microsoft YaHei" 微软雅黑 "Microsoft YaHei UI"; do
    printf '"%s"="%s"\r\n' "$face" "$font"
  done
  printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Decorated"="N"\r\n'
  printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n"ShowCrashDialog"=dword:00000000\r\n'
}

# A display of its own, whatever the caller has: Wine's desktop process takes the display of
# the first program that starts it and keeps it for the wineserver's life.
start_xvfb() {
  local pid_file=$WINEPREFIX/xvfb.pid display_file=$WINEPREFIX/xvfb.display
  if [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then return; fi
  rm -f "$display_file"
  # Xvfb picks a free display and writes its number to the descriptor given.
  local fifo=$WINEPREFIX/xvfb.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null \
    >/dev/null 2>&1 &
  echo $! >"$pid_file"
  local number
  if ! read -r -t 30 number <"$fifo"; then
    rm -f "$fifo"
    echo "Xvfb did not start" >&2
    exit 1
  fi
  rm -f "$fifo"
  echo ":$number" >"$display_file"
}

stop_xvfb() {
  local pid_file=$WINEPREFIX/xvfb.pid
  if [ -f "$pid_file" ]; then
    kill "$(cat "$pid_file")" 2>/dev/null || true
    rm -f "$pid_file" "$WINEPREFIX/xvfb.display"
  fi
}

case $action in
  start)
    if [ ! -f "$WINEPREFIX/pelmora-prefix-ready" ]; then
      rm -rf "$WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1 || true  # (complains where 32-bit Wine is missing)
      wineserver -w  # the registry reaches its files when the server ends
      if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wineboot could not make the prefix $WINEPREFIX" >&2
        exit 1
      fi
      # regedit reads a .reg file as UTF-16 when it starts with the byte-order mark.
      { printf '\xff\xfe'; registry | iconv -f UTF-8 -t UTF-16LE; } >"$WINEPREFIX/pelmora.reg"
      wine regedit /S "$(winepath -w "$WINEPREFIX/pelmora.reg")" >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/pelmora-prefix-ready"
    fi
    start_xvfb
    DISPLAY=$(cat "$WINEPREFIX/xvfb.display")
    export DISPLAY
    # Fails when one is already running, which is as good.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Starts the prefix's services now, once, rather than inside the first test.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    stop_xvfb
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
