#!/usr/bin/env bash
# Checks what the Windows programs import, and says for each program which DLLs it imports
# directly and which it delay-loads:
#   check-imports.sh WINEPREFIX ALLOWED PROGRAM...
# - Every function, DLL by DLL, direct and delay-loaded, is one that ALLOWED (imports.txt)
#   lists: Windows' loader refuses to start a program with an import it can't resolve, so a new
#   import fails here, by name, until someone has checked that Windows 7 SP1 has it and added it.
#   An entry that no program imports any more fails too, so that the list stays the programs'.
# - Every DLL is one of Windows' own (the prefix's system32 holds it, or syswow64 for a 32-bit
#   program): the C++ runtime, winpthreads and OpenSSL are linked in statically and nothing has
#   to ship beside a program.
# - A DLL imported directly is loaded with the program, before any of its code runs, and is
#   looked for in the program's own folder first, unless it is one of Windows' known DLLs,
#   which the system always takes from System32. Any other DLL must be delay-loaded
#   (cmake/windows.cmake): loaded at its first call by its full System32 path
#   (updater/system/dllsearch_win32.cpp).
set -euo pipefail
prefix=$1 allowed=$2
shift 2
python3 - "$prefix" "$allowed" "$@" <<'PY'
import os, re, struct, sys

prefix, allowed_file, programs = sys.argv[1], sys.argv[2], sys.argv[3:]

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on both Windows 7 SP1 and
# Windows 10 and 11 (Windows 8 and 8.1 have every one of them too): Windows 7 lacks combase,
# coml2, gdiplus and shcore, which the later ones have. Wine doesn't keep the key. ntdll is in
# every process already.
KNOWN = {name + ".dll" for name in """
    advapi32 clbcatq comdlg32 difxapi gdi32 imagehlp imm32 kernel32 msctf msvcrt normaliz nsi
    ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shell32 shlwapi user32 wldap32 ws2_32
    """.split()}
MACHINES = {0x14C: "x86", 0x8664: "x64"}


class Pe:
    """The few parts of a PE file (the PE/COFF format) that name its imports."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        at = self.u32(0x3C)
        if self.data[at:at + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        machine, count = struct.unpack_from("<HH", self.data, at + 4)
        self.arch = MACHINES.get(machine)
        if self.arch is None:
            raise ValueError(f"machine {machine:#x} is neither x86 nor x64")
        optional_size = struct.unpack_from("<H", self.data, at + 20)[0]
        optional = at + 24
        self.wide = struct.unpack_from("<H", self.data, optional)[0] == 0x20B
        self.directories = optional + (112 if self.wide else 96)
        self.sections = []
        for i in range(count):
            header = optional + optional_size + 40 * i
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", self.data, header + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw, raw_size))

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for address, size, raw, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw + rva - address
        return None

    def text(self, rva):
        at = self.offset(rva)
        if at is None:
            raise ValueError(f"RVA {rva:#x} lies in no section")
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii")

    def names(self, thunks):
        """The functions of one lookup table: names, or #ORDINAL."""
        size, flag = (8, 1 << 63) if self.wide else (4, 1 << 31)
        at, names = self.offset(thunks), []
        while True:
            entry = int.from_bytes(self.data[at:at + size], "little")
            if entry == 0:
                return names
            names.append(f"#{entry & 0xFFFF}" if entry & flag else self.text((entry & 0x7FFFFFFF) + 2))
            at += size

    def direct(self):
        rva = self.u32(self.directories + 8)
        imports = {}
        if rva == 0:
            return imports
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<5I", self.data, at)
            if name == 0:
                return imports
            imports.setdefault(self.text(name), []).extend(self.names(lookup or first))
            at += 20

    def delayed(self):
        """GNU ld leaves the delay-import directory empty; dlltool's descriptors (grAttrs 1, then
        the RVAs of the DLL's name, its handle, its address table and its name table) are found
        by reading every section for them."""
        imports = {}
        for address, size, raw, raw_size in self.sections:
            for at in range(raw, raw + raw_size - 31, 4):
                attributes, name, handle, table, lookup = struct.unpack_from("<5I", self.data, at)
                if attributes != 1 or self.offset(name) is None or self.offset(lookup) is None:
                    continue
                if self.offset(table) is None or self.offset(handle) is None:
                    continue
                try:
                    dll = self.text(name)
                    if re.fullmatch(r"[A-Za-z0-9_.-]+\.dll", dll, re.I):
                        imports.setdefault(dll, []).extend(self.names(lookup))
                except (ValueError, UnicodeDecodeError):
                    continue
        return imports


allowed = {}  # (dll, function) -> the architectures it is allowed for
for number, line in enumerate(open(allowed_file, encoding="utf-8"), 1):
    fields = line.split("#", 1)[0].split()
    if not fields:
        continue
    if len(fields) not in (2, 3) or (len(fields) == 3 and fields[2] not in MACHINES.values()):
        sys.exit(f"{allowed_file}:{number}: expected DLL FUNCTION [x86|x64], not: {line.strip()}")
    allowed[(fields[0].lower(), fields[1])] = {fields[2]} if len(fields) == 3 else set(MACHINES.values())

status = 0
used = set()
archs = set()
for program in programs:
    name = os.path.basename(program)
    pe = Pe(program)
    archs.add(pe.arch)
    direct, delayed = pe.direct(), pe.delayed()
    print(f"{name} ({pe.arch}): direct: {' '.join(direct)}; delay-loaded: {' '.join(delayed) or 'none'}")
    system = os.path.join(prefix, "drive_c", "windows", "system32" if pe.arch == "x64" else "syswow64")
    for dll, functions in list(direct.items()) + list(delayed.items()):
        if not os.path.exists(os.path.join(system, dll.lower())):
            print(f"{name} imports {dll}, which isn't a Windows system DLL")
            status = 1
        for function in functions:
            key = (dll.lower(), function)
            used.add((key, pe.arch))
            if pe.arch not in allowed.get(key, ()):
                print(f"{name} imports {dll}!{function}, which {os.path.basename(allowed_file)} "
                      f"doesn't allow on {pe.arch}: add it there once its documentation says "
                      "Windows 7 (SP1) has it, or look it up at run time "
                      "(updater/system/newerwindows_win32.h)")
                status = 1
    for dll in direct:
        if dll.lower() not in KNOWN:
            print(f"{name} imports {dll} directly, which isn't one of the known DLLs of every "
                  "supported Windows: delay-load it")
            status = 1
for key, entry_archs in sorted(allowed.items()):
    for arch in sorted(entry_archs & archs):
        if (key, arch) not in used:
            print(f"no program imports {key[0]}!{key[1]} on {arch} any more: take it out of "
                  f"{os.path.basename(allowed_file)}")
            status = 1
sys.exit(status)
PY
