// The owners of Win32 kernel object handles (file, event, mutex, process, token), for
// every Win32 piece of the updater, and the positioned read of a file handle. The Create* calls report failure two ways, so there are two
// kinds: CreateFile's INVALID_HANDLE_VALUE (WinFile) and NULL for the rest (WinHandle).
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

#include "base/uniquehandle.h"

namespace pelmora {

// A handle whose "none" is NULL: CreateMutex, CreateEvent, OpenEvent, OpenProcessToken,
// CreateProcess's process and thread.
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

// Fills `into` from `offset` of a file opened for synchronous reading (and moves its file
// pointer there); false on an error or a file that ends first.
inline bool readFileAt(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = into.size() < (DWORD{1} << 30) ? static_cast<DWORD>(into.size()) : DWORD{1} << 30;
    DWORD got = 0;
    if (!::ReadFile(file, into.data(), want, &got, &at) || got == 0) return false;
    into = into.subspan(got);
    offset += got;
  }
  return true;
}

}  // namespace pelmora
