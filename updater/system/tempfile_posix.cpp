// The temporary file's system calls on POSIX: the file is held by its descriptor, and its name
// is checked against the descriptor's device and inode before it is renamed or removed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/uniquehandle.h"
#include "system/tempfile.h"

namespace pelmora {

struct TempFile::Impl {
  std::filesystem::path path;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  void* map = nullptr;
  std::size_t mapSize = 0;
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

void TempFile::unmap() {
  if (impl_->map != nullptr) ::munmap(impl_->map, impl_->mapSize);
  impl_->map = nullptr;
  impl_->mapSize = 0;
}

void TempFile::close() {
  unmap();
  impl_->fd.reset();
}

bool TempFile::write(std::span<const char> bytes) {
  if (!impl_->fd) return false;
  unmap();  // a view taken earlier would not show these bytes' length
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

bool TempFile::restart() {
  if (!impl_->fd) return false;
  unmap();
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

bool TempFile::flush() {
  if (!impl_->fd) return false;
  if (::fsync(impl_->fd.get()) == 0) return true;
  error_ = lastOsError("fsync");
  return false;
}

bool TempFile::copyPermissions(const std::filesystem::path& like) {
  struct stat st {};
  const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (!impl_->fd) return false;
  if (::fchmod(impl_->fd.get(), mode) == 0) return true;
  error_ = lastOsError("fchmod");
  return false;
}

std::span<const std::uint8_t> TempFile::bytes() {
  if (!impl_->fd) return {};
  if (impl_->map == nullptr) {
    struct stat st {};
    if (::fstat(impl_->fd.get(), &st) != 0) {
      error_ = lastOsError("fstat");
      return {};
    }
    if (st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
      return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, impl_->fd.get(), 0);
    if (map == MAP_FAILED) {
      error_ = lastOsError("mmap");
      return {};
    }
    impl_->map = map;
    impl_->mapSize = size;
  }
  return {static_cast<const std::uint8_t*>(impl_->map), impl_->mapSize};
}

TempFile::Placed TempFile::replace(const std::filesystem::path& target) {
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
