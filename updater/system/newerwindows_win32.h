// Functions of Windows newer than 7 SP1, looked up at run time. The programs are compiled for
// Windows 7 (_WIN32_WINNT 0x0601) and import only what it has, since Windows' loader refuses to
// start a program with an import it can't resolve; each caller has a fallback for where the
// function is missing. Any thread.
#pragma once

#include <windows.h>

namespace pelmora::win32 {

// The function `name` of `module` (a DLL every process has loaded: kernel32.dll or user32.dll),
// or null where this Windows hasn't it or the tests hide it. Fn is its pointer type, written by
// the caller as the documentation gives it: the headers hide it at the Windows 7 level.
template <class Fn>
Fn newerFunction(const wchar_t* module, const char* name);

// For the tests only: makes every newerFunction() null, as on Windows 7 SP1, so that each
// fallback runs where the system has the newer function.
void hideNewerFunctionsForTesting(bool hide);

// Implementation detail of newerFunction().
FARPROC newerProcAddress(const wchar_t* module, const char* name);

template <class Fn>
Fn newerFunction(const wchar_t* module, const char* name) {
  // Through a plain function pointer type: GCC warns of a cast between unrelated function types.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(newerProcAddress(module, name)));
}

}  // namespace pelmora::win32
