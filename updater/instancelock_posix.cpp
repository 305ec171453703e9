#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "instancelock.h"

namespace pelmora {

struct InstanceLock::Impl {
  int fd = -1;
};

InstanceLock::InstanceLock(const std::filesystem::path& file) : d(std::make_unique<Impl>()) {
  // flock belongs to the open file description: a second open of the same file, even in the
  // same process, is refused, and the kernel drops the lock with the last descriptor.
  d->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (d->fd < 0) return;
  while (::flock(d->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    state_ = errno == EWOULDBLOCK ? State::Busy : State::Unavailable;
    ::close(d->fd);
    d->fd = -1;
    return;
  }
  state_ = State::Held;
}

InstanceLock::~InstanceLock() {
  if (d->fd >= 0) ::close(d->fd);
}

}  // namespace pelmora
