#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uniquehandle.h"
#include "system/instancelock.h"

namespace pelmora {

namespace {

constexpr mode_t kLockMode = 0600;

// The lock file, open, a regular file of ours and this user's alone (mode exactly kLockMode,
// whatever the umask); nothing when the name is a link, not a regular file, or another user's
// file, which is not ours to change or remove and whose owner could hold it at will. flock is
// taken through any descriptor, even a read-only one, so a file that another user can open is
// one they can hold shared and keep every run "already running". A file that others could open,
// left by an earlier updater, may be held open already, and narrowing its mode takes back no
// descriptor: it is replaced by a new one instead.
UniqueFd openLockFile(const std::filesystem::path& file) {
  // A few rounds: another updater may replace the same old file at the same moment.
  for (int round = 0; round < 3; ++round) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return {};
    if ((st.st_mode & 077) == 0) {
      if ((st.st_mode & 07777) != kLockMode && ::fchmod(fd.get(), kLockMode) != 0) return {};
      return fd;
    }
    // Removed only while the name still refers to the file looked at.
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino && ::unlink(file.c_str()) != 0)
      return {};
  }
  return {};
}

}  // namespace

struct InstanceLock::Impl {
  UniqueFd fd;
};

InstanceLock::InstanceLock(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  // flock belongs to the open file description: a second open of the same file, even in the
  // same process, is refused, and the kernel drops the lock with the last descriptor. A link
  // at the name is never followed.
  UniqueFd fd = openLockFile(file);
  if (!fd) return;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    state_ = errno == EWOULDBLOCK ? State::Busy : State::Unavailable;
    return;
  }
  impl_->fd = std::move(fd);
  state_ = State::Held;
}

InstanceLock::~InstanceLock() = default;

}  // namespace pelmora
