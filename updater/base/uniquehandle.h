// The one owner of a system handle, whatever its kind: a descriptor, a Win32 HANDLE, a Winsock
// SOCKET, a GDI object. Each kind is a small traits type saying which value means "none" and
// how one is closed; the owner closes its handle exactly once, moves, and is never copied.
// Descriptors are declared here; the Win32 kinds beside the headers they need (winhandle.h,
// gdihandle_win32.h, and the socket layer's own).
#pragma once

#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pelmora {

// Traits has `using Handle = ...;`, `static Handle invalid() noexcept` and
// `static void close(Handle) noexcept`, called only for a handle other than invalid().
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  // Takes `handle` as a call returned it: the kind's failure value leaves the owner empty.
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::invalid(); }
  // Closes the handle held (if any) and takes `handle`.
  void reset(Handle handle = Traits::invalid()) noexcept {
    const Handle old = std::exchange(handle_, handle);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Gives the handle up without closing it.
  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }

 private:
  Handle handle_ = Traits::invalid();
};

// The most common kind: a pointer-like handle whose "none" is null. A kind derives from it
// and adds its close().
template <class Pointer>
struct NullHandleTraits {
  using Handle = Pointer;
  static Pointer invalid() noexcept { return nullptr; }
};

#ifndef _WIN32
// A descriptor: a file, a socket or a pipe end.
struct FdTraits {
  using Handle = int;
  static int invalid() noexcept { return -1; }
  static void close(int fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;
#endif

}  // namespace pelmora
