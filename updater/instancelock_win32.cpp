#include <windows.h>

#include "instancelock.h"
#include "winhandle.h"

namespace pelmora {

struct InstanceLock::Impl {
  WinHandle file;
};

InstanceLock::InstanceLock(const std::filesystem::path& file) : d(std::make_unique<Impl>()) {
  // Opened without sharing: a second updater's open fails with a sharing violation until the
  // first one's process ends, whichever way it ends.
  d->file = WinHandle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (d->file)
    state_ = State::Held;
  else
    state_ = ::GetLastError() == ERROR_SHARING_VIOLATION ? State::Busy : State::Unavailable;
}

InstanceLock::~InstanceLock() = default;

}  // namespace pelmora
