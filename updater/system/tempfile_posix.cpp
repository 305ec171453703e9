// The temporary file's system calls on POSIX: the file is held by its descriptor, and its name
// is checked against the descriptor's device and inode before it is renamed or removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uniquehandle.h"
#include "system/preadall_posix.h"
#include "system/tempfile.h"

namespace pelmora {

struct TempFile::Impl {
  std::filesystem::path path;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t written = 0;     // bytes written so far
  std::uint64_t handedOver = 0;  // bytes whose write-back to the disk has been started

  // True while `path` still names the file we created (not a link, not a swapped file).
  bool nameIsOurs() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device &&
           st.st_ino == inode;
  }
};

namespace {

constexpr std::uint64_t kWriteBehind = 8 << 20;

void syncFolder(const std::filesystem::path& folder) {
  const UniqueFd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

void TempFile::FreeImpl::operator()(Impl* impl) const { delete impl; }

std::unique_ptr<TempFile::Impl, TempFile::FreeImpl> TempFile::makeImpl() {
  return std::unique_ptr<Impl, FreeImpl>(new Impl);
}

bool TempFile::isOpen() const { return static_cast<bool>(impl_->fd); }

bool TempFile::removeLeftover(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::unlink(path.c_str()) == 0)
    return true;
  error_ = lastOsError("unlink");
  return false;
}

bool TempFile::openNew(const std::filesystem::path& path) {
  impl_->path = path;
  // Read and write: the check reads the file back through this same descriptor.
  impl_->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!impl_->fd) {
    error_ = lastOsError("open");
    return false;
  }
  struct stat st {};
  if (::fstat(impl_->fd.get(), &st) != 0) {
    error_ = lastOsError("fstat");
    close();
    return false;
  }
  impl_->device = st.st_dev;
  impl_->inode = st.st_ino;
  impl_->written = impl_->handedOver = 0;
  return true;
}

void TempFile::removeOpen() {
  if (impl_->nameIsOurs()) ::unlink(impl_->path.c_str());
}

void TempFile::close() {
  impl_->fd.reset();
}

bool TempFile::writeNow(std::span<const char> bytes) {
  if (!impl_->fd) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = lastOsError("write");
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    impl_->written += static_cast<std::uint64_t>(n);
  }
  // Start writing back what has piled up, without waiting for it: a large download would
  // otherwise fill the page cache with dirty pages until the kernel throttles our writes (a
  // stall of the window's thread), and leave all of it to the final flush.
  if (impl_->written - impl_->handedOver >= kWriteBehind) {
    ::sync_file_range(impl_->fd.get(), static_cast<off_t>(impl_->handedOver),
                      static_cast<off_t>(impl_->written - impl_->handedOver),
                      SYNC_FILE_RANGE_WRITE);
    impl_->handedOver = impl_->written;
  }
  return true;
}

bool TempFile::restartNow() {
  if (!impl_->fd) return false;
  if (::ftruncate(impl_->fd.get(), 0) != 0) {
    error_ = lastOsError("ftruncate");
    return false;
  }
  if (::lseek(impl_->fd.get(), 0, SEEK_SET) != 0) {
    error_ = lastOsError("lseek");
    return false;
  }
  impl_->written = impl_->handedOver = 0;
  return true;
}

bool TempFile::flushNow() {
  if (!impl_->fd) return false;
  if (::fsync(impl_->fd.get()) == 0) return true;
  error_ = lastOsError("fsync");
  return false;
}

bool TempFile::copyPermissionsNow(const std::filesystem::path& like) {
  struct stat st {};
  const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (!impl_->fd) return false;
  if (::fchmod(impl_->fd.get(), mode) == 0) return true;
  error_ = lastOsError("fchmod");
  return false;
}

ImageReader TempFile::readerNow() {
  struct stat st {};
  if (!impl_->fd || ::fstat(impl_->fd.get(), &st) != 0 || st.st_size < 0) {
    if (impl_->fd) error_ = lastOsError("fstat");
    return {0, {}};
  }
  return {static_cast<std::uint64_t>(st.st_size),
          [this](std::uint64_t offset, std::span<std::uint8_t> into) {
            return readAt(offset, into, error_);
          }};
}

bool TempFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into, OsError& why) const {
  if (preadAll(impl_->fd.get(), offset, into)) return true;
  why = lastOsError("pread");
  return false;
}

TempFile::Placed TempFile::replaceNow(const std::filesystem::path& target) {
  if (!impl_->fd) return Placed::Failed;
  if (!impl_->nameIsOurs()) {
    close();
    return Placed::NotOurs;
  }
  if (::rename(impl_->path.c_str(), target.c_str()) != 0) {
    error_ = lastOsError("rename");
    discard();
    return Placed::Failed;
  }
  placed_ = true;
  close();
  syncFolder(target.parent_path());
  return Placed::Ok;
}

}  // namespace pelmora
