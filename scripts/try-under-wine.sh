#!/usr/bin/env bash
# Runs a folder's PelmoraUpdate.exe under Wine as a Chinese Windows would, for a maker to try a
# build before shipping it:
#   bash scripts/try-under-wine.sh FOLDER
# The prefix (build-windows/try-wineprefix, or $PELMORA_TRY_PREFIX) is the tests' kind
# (tests/win/wine-prefix.sh: SimSun and YaHei stand-ins, Wine's own window frames) and is made
# the first time; the Chinese (PRC) locale is compiled into it when the system has none, so
# that message boxes show Chinese texts and buttons. The updater opens on $DISPLAY; without a
# display it runs on the prefix's Xvfb until Pelmora.exe has been replaced (or for
# $PELMORA_TRY_SECONDS, 60 by default), and a picture of the screen goes to
# FOLDER/try-under-wine.png (taken with the Linux build's build/tools/x11shot).
# The prefix's Internet settings are Windows' defaults, "Automatically detect settings" on, so
# that each run searches for a proxy (WPAD) first, as on a fresh Windows; PELMORA_TRY_DIRECT=1
# turns that off (no proxy at all) in the prefix from this run on, PELMORA_TRY_DIRECT=0 turns
# it back on.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
die() {
  echo "try-under-wine.sh: $*" >&2
  exit 1
}
[ $# -eq 1 ] || die "usage: bash scripts/try-under-wine.sh FOLDER (holding PelmoraUpdate.exe)"
folder=$(realpath "$1")
[ -f "$folder/PelmoraUpdate.exe" ] || die "$folder holds no PelmoraUpdate.exe"
command -v wine >/dev/null || die "Wine is not installed; run bash scripts/install-deps.sh"
prefix=${PELMORA_TRY_PREFIX:-$root/build-windows/try-wineprefix}
mkdir -p "$prefix"
prefix=$(realpath "$prefix")

# Makes the prefix once (and starts its wineserver and Xvfb, which a run on $DISPLAY can't use).
bash tests/win/wine-prefix.sh start "$prefix"
headless=1
if [ -n "${DISPLAY:-}" ]; then
  headless=0
  bash tests/win/wine-prefix.sh stop "$prefix"
fi

# Wine takes its locale from the Unix one, which must exist; it goes to Wine alone (this shell
# may not know it).
zh_env=(LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf-*8'; then
  if [ ! -d "$prefix/locale/zh_CN.UTF-8" ]; then
    mkdir -p "$prefix/locale"
    localedef -i zh_CN -f UTF-8 "$prefix/locale/zh_CN.UTF-8" ||
      die "could not compile the zh_CN.UTF-8 locale (localedef, from Debian's locales package)"
  fi
  zh_env+=(LOCPATH="$prefix/locale")
fi
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine_zh() { env "${zh_env[@]}" wine "$@"; }

# Internet Options writes the user's settings as one binary value (tests/win/internetsettings.h
# has its layout); without it WinHTTP reads "detect automatically". Flags 1: direct, nothing else.
connections='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
case ${PELMORA_TRY_DIRECT:-} in
  1)
    # Version 0x46, change counter 1, flags 1; empty proxy, bypass and script texts; room.
    direct=460000000100000001000000$(printf '%088d' 0)
    wine reg add "$connections" /v DefaultConnectionSettings /t REG_BINARY /d "$direct" /f \
      >/dev/null 2>&1 || die "could not turn the proxy search off in $prefix (wine reg add)"
    echo "Proxy search off in $prefix (PELMORA_TRY_DIRECT=0 turns it back on)"
    ;;
  0)
    wine reg delete "$connections" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true
    echo "Proxy search on in $prefix (Windows' default)"
    ;;
  '') ;;
  *) die "PELMORA_TRY_DIRECT is 1 (no proxy search) or 0 (Windows' default), not '$PELMORA_TRY_DIRECT'" ;;
esac

if [ "$headless" = 0 ]; then
  echo "Running $folder/PelmoraUpdate.exe on $DISPLAY"
  cd "$folder"
  wine_zh PelmoraUpdate.exe || true
  wineserver -w
  exit 0
fi

DISPLAY=$(cat "$prefix/xvfb.display")
export DISPLAY
seconds=${PELMORA_TRY_SECONDS:-60}
echo "No display: running $folder/PelmoraUpdate.exe on Xvfb $DISPLAY for up to $seconds s"
# Pelmora.exe's checksum, or nothing while there is none.
main_sum() { if [ -f "$folder/Pelmora.exe" ]; then cksum <"$folder/Pelmora.exe"; fi; }
before=$(main_sum)
(cd "$folder" && wine_zh PelmoraUpdate.exe) </dev/null >/dev/null 2>&1 &
updater=$!
for _ in $(seq $((seconds * 10))); do
  kill -0 "$updater" 2>/dev/null || break
  [ "$(main_sum)" != "$before" ] && break
  sleep 0.1
done
sleep 1  # the window's last texts after the replacement
shot=$root/build/tools/x11shot
if [ -x "$shot" ]; then
  "$shot" "$folder/try-under-wine.png" && echo "Picture: $folder/try-under-wine.png"
else
  echo "(no picture: $shot is missing; ninja -C build x11shot makes it)"
fi
if [ "$(main_sum)" != "$before" ]; then
  echo "Pelmora.exe was replaced."
else
  echo "Pelmora.exe was not replaced; the picture shows why."
fi
bash tests/win/wine-prefix.sh stop "$prefix"
wait "$updater" 2>/dev/null || true
