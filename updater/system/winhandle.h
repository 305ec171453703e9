// The owner of a Win32 kernel object handle (file, mapping, event, process, ...), for every
// Win32 piece of the updater: closed exactly once, movable, never copied.
#pragma once

#include <windows.h>

#include <utility>

namespace pelmora {

class WinHandle {
 public:
  WinHandle() = default;
  // Takes `handle` as returned by a Create* call; both ways of reporting failure (NULL, and
  // CreateFile's INVALID_HANDLE_VALUE) leave the owner empty.
  explicit WinHandle(HANDLE handle) : handle_(isValid(handle) ? handle : nullptr) {}
  ~WinHandle() { reset(); }
  WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static bool isValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

  HANDLE handle_ = nullptr;
};

}  // namespace pelmora
