#!/usr/bin/env bash
# Checks that Windows programs carry no path of the machine that built them:
#   check-paths.sh FOLDER... -- PROGRAM...
# Windows reads a Unix path as a folder on the current drive, which any user may create; a
# program that looked there would read what anyone put there. No text of a program may name
# one of the FOLDERs (the sources, the build, the OpenSSL it was linked with), its debug
# information included: the build maps each of them out of both. As it ships, stripped of its
# symbols and debug information (which name the compiler's own headers under /usr), no text
# may name a Unix system folder either.
# OpenSSL's headers are named as the code includes them, openssl/NAME.h in the folder openssl,
# by a map of their own that holds wherever that OpenSSL lies: a name with include/openssl in
# it shows the map missing, even where another map has made the rest of it relative.
set -euo pipefail
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  [ -z "$1" ] || folders+=("$1")
  shift
done
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "${folders[@]}" include/openssl >"$work/build-folders"
printf '%s\n' /usr/ /tmp/ /home/ /root/ /build/ /var/ /opt/ /etc/ /srv/ /mnt/ >"$work/system-folders"
status=0
for program in "$@"; do
  name=$(basename "$program")
  x86_64-w64-mingw32-strip -o "$work/$name" "$program"
  if strings -a "$program" | grep -F -f "$work/build-folders" >"$work/found" ||
    strings -a "$work/$name" | grep -F -f "$work/system-folders" >"$work/found"; then
    echo "$name carries paths of the build machine:"
    sort -u "$work/found" | sed 's/^/  /'
    status=1
  fi
done
[ "$status" = 0 ] && echo "no path of the build machine in: $*"
exit "$status"
