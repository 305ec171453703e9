#!/usr/bin/env bash
# Checks the DLLs that Windows programs import, and says for each program which it imports
# directly and which it delay-loads:
#   check-imports.sh WINEPREFIX PROGRAM...
# - Every DLL is one of Windows' own (the prefix's system32 holds it): the C++ runtime,
#   winpthreads and OpenSSL are linked in statically and nothing has to ship beside a program.
# - A DLL imported directly is loaded with the program, before any of its code runs, and is
#   looked for in the program's own folder first, unless it is one of Windows' known DLLs,
#   which the system always takes from System32. Any other DLL must be delay-loaded
#   (cmake/windows.cmake): loaded at its first call, after the program has confined the
#   search to System32.
# GNU ld leaves the delay-import directory of the PE header empty, so the delay-loaded DLLs are
# found as the DLL names in the import section that the import directory doesn't name.
set -euo pipefail
system32=$1/drive_c/windows/system32
shift
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11, which
# Wine doesn't keep, and ntdll, which every process has already.
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
  gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
  ntdll.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll
  shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll "
known=${known//$'\n'/ }

# The DLL names in PROGRAM's import section, one a line.
import_section_names() {
  python3 - "$1" <<'PY'
import re, subprocess, sys
program = sys.argv[1]
sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", program], check=True,
                          capture_output=True, text=True).stdout
for line in sections.splitlines():
    fields = line.split()
    if len(fields) > 5 and fields[1] == ".idata":
        size, offset = int(fields[2], 16), int(fields[5], 16)
        with open(program, "rb") as f:
            f.seek(offset)
            data = f.read(size)
        for name in sorted(set(re.findall(rb"[A-Za-z0-9_.-]+\.dll(?=\0)", data, re.I))):
            print(name.decode())
PY
}

status=0
for program in "$@"; do
  name=$(basename "$program")
  direct=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print $3 }')
  delayed=$(import_section_names "$program" | grep -vixF -f <(printf '%s\n' "$direct") || true)
  echo "$name: direct: $(echo $direct); delay-loaded: $(echo ${delayed:-none})"
  while read -r dll; do
    if [ ! -e "$system32/${dll,,}" ]; then
      echo "$name imports $dll, which isn't a Windows system DLL"
      status=1
    fi
  done < <(printf '%s\n' $direct $delayed)
  for dll in $direct; do
    if [[ $known != *" ${dll,,} "* ]]; then
      echo "$name imports $dll directly, which isn't one of Windows' known DLLs: delay-load it"
      status=1
    fi
  done
done
exit "$status"
