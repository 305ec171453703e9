#!/usr/bin/env bash
# Checks that Windows programs import only Windows' own DLLs, i.e. that the C++ runtime,
# winpthreads and OpenSSL are linked in statically and nothing has to ship beside the program:
#   check-imports.sh WINEPREFIX PROGRAM...
# A DLL counts as Windows' own when the prefix's system32 holds it.
set -euo pipefail
system32=$1/drive_c/windows/system32
shift
status=0
for program in "$@"; do
  while read -r dll; do
    if [ ! -e "$system32/${dll,,}" ]; then
      echo "$(basename "$program") imports $dll, which isn't a Windows system DLL"
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print $3 }')
done
exit "$status"
