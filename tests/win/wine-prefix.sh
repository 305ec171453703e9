#!/usr/bin/env bash
# The Wine prefix the Windows tests run in, inside the build folder (never the user's ~/.wine):
#   wine-prefix.sh start PREFIX   makes the prefix the first time, then starts its wineserver
#                                 in persistent mode so that programs don't wait for it to
#                                 linger out
#   wine-prefix.sh stop PREFIX    stops that wineserver and whatever still runs in the prefix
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
registry() {
  local font="WenQuanYi Micro Hei" face
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
  for face in SimSun 宋体 NSimSun 新宋体 "Microsoft YaHei" 微软雅黑 "Microsoft YaHei UI"; do
    printf '"%s"="%s"\r\n' "$face" "$font"
  done
  printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Decorated"="N"\r\n'
}

case $action in
  start)
    if [ ! -f "$WINEPREFIX/pelmora-prefix-ready" ]; then
      rm -rf "$WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1 || true  # (complains of the missing 32-bit Wine)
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
    # Fails when one is already running, which is as good.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Starts the prefix's services now, once, rather than inside the first test.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
