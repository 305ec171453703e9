#!/usr/bin/env bash
# Checks that Windows programs carry no path of the machine that built them:
#   check-paths.sh FOLDER... -- PROGRAM...
# Windows reads a Unix path as a folder on the current drive, which any user may create; a
# program that looked there would read what anyone put there. No text of a program may name
# one of the FOLDERs (the sources, the build, the OpenSSL it was linked with) or a Unix system
# folder. Each program is checked as it ships: stripped of its symbols and debug information,
# which name the build's files by design.
set -euo pipefail
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  [ -z "$1" ] || folders+=("$1")
  shift
done
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
patterns=$work/patterns
printf '%s\n' "${folders[@]}" >"$patterns"
printf '%s\n' /usr/ /tmp/ /home/ /root/ /build/ /var/ /opt/ /etc/ /srv/ /mnt/ >>"$patterns"
status=0
for program in "$@"; do
  name=$(basename "$program")
  x86_64-w64-mingw32-strip -o "$work/$name" "$program"
  if strings -a "$work/$name" | grep -F -f "$patterns" >"$work/found"; then
    echo "$name carries paths of the build machine:"
    sed 's/^/  /' "$work/found"
    status=1
  fi
done
[ "$status" = 0 ] && echo "no path of the build machine in: $*"
exit "$status"
