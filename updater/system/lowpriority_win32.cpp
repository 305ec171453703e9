// GetCurrentThread() is a pseudo-handle that means "the caller" wherever it is used, so the
// thread keeps a real handle to itself for raise(), which runs on another thread.
#include <windows.h>

#include "system/lowpriority.h"

namespace pelmora {

LowPriority::LowPriority() {
  HANDLE self = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, 0))
    thread_ = reinterpret_cast<std::intptr_t>(self);
  former_ = ::GetThreadPriority(::GetCurrentThread());
  if (former_ == THREAD_PRIORITY_ERROR_RETURN) former_ = THREAD_PRIORITY_NORMAL;
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

LowPriority::~LowPriority() {
  if (thread_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(thread_));
}

void LowPriority::raise() {
  if (thread_ != 0) ::SetThreadPriority(reinterpret_cast<HANDLE>(thread_), former_);
}

}  // namespace pelmora
