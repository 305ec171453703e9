#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "instancelock.h"
#include "netsocket_posix.h"

namespace pelmora {

namespace {

constexpr mode_t kLockMode = 0600;

// True when the open file can be this user's alone: a regular file of ours, its mode made
// exactly kLockMode whatever the umask or an earlier updater left. flock is taken through any
// descriptor, even a read-only one, so a file that another user can open is one they can hold
// shared and keep every run "already running". Another user's file is not ours to change or
// remove, and its owner could hold it at will: it locks nothing.
bool ownedAlone(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == kLockMode || ::fchmod(fd, kLockMode) == 0;
}

}  // namespace

struct InstanceLock::Impl {
  UniqueFd fd;
};

InstanceLock::InstanceLock(const std::filesystem::path& file) : d(std::make_unique<Impl>()) {
  // flock belongs to the open file description: a second open of the same file, even in the
  // same process, is refused, and the kernel drops the lock with the last descriptor. A link
  // at the name is never followed.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
  if (!fd || !ownedAlone(fd.get())) return;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    state_ = errno == EWOULDBLOCK ? State::Busy : State::Unavailable;
    return;
  }
  d->fd = std::move(fd);
  state_ = State::Held;
}

InstanceLock::~InstanceLock() = default;

}  // namespace pelmora
