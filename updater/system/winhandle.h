// The owners of Win32 kernel object handles (file, mapping, event, mutex, process, token), for
// every Win32 piece of the updater. The Create* calls report failure two ways, so there are two
// kinds: CreateFile's INVALID_HANDLE_VALUE (WinFile) and NULL for the rest (WinHandle).
#pragma once

#include <windows.h>

#include "base/uniquehandle.h"

namespace pelmora {

// A handle whose "none" is NULL: CreateFileMapping, CreateMutex, CreateEvent, OpenEvent,
// OpenProcessToken, CreateProcess's process and thread.
struct WinHandleTraits : NullHandleTraits<HANDLE> {
  static void close(HANDLE handle) noexcept { ::CloseHandle(handle); }
};
using WinHandle = UniqueHandle<WinHandleTraits>;

// A handle whose "none" is INVALID_HANDLE_VALUE: CreateFile.
struct WinFileTraits {
  using Handle = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { ::CloseHandle(handle); }
};
using WinFile = UniqueHandle<WinFileTraits>;

}  // namespace pelmora
