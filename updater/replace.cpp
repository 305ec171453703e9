/*
 * Writes a new file with POSIX calls and renames it over an old one. The write counts as done only
 * once the data is flushed and the descriptor closed; the rename then expects that finished file
 * as its source. Once the new file exists, a failed step in either function unlinks it.
 */
#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelmora {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the outcome: on some file systems a failed write only shows here.
  bool close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor can't close the same number again after another
    // open has reused it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked: with 4 of 10 taken, the next turn sends the other
    // 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

bool writeFileDurably(const std::filesystem::path& path, std::span<const char> bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0)
    return false;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  const bool ok = writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close();
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat old {};
  const mode_t mode = ::stat(to.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  // The mode is set first, so the file never stands under its final name with other permissions.
  if (::chmod(from.c_str(), mode) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
    ::unlink(from.c_str());
    return false;
  }
  syncFolder(to.parent_path());
  return true;
}

}  // namespace pelmora
