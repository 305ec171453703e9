// The log's file on POSIX: opened without following a link and without waiting (a FIFO with
// no reader fails at once instead of holding the run), then taken only when the descriptor is
// a regular file with one link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uniquehandle.h"
#include "system/appendfile.h"

namespace pelmora {

struct AppendFile::Impl {
  UniqueFd fd;
};

AppendFile::AppendFile(const std::filesystem::path& path) {
  // O_NONBLOCK only matters for the opening: on a regular file writes never wait anyway.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  size_ = static_cast<std::uint64_t>(st.st_size);
  impl_ = std::make_unique<Impl>(Impl{std::move(fd)});
}

AppendFile::~AppendFile() = default;

bool AppendFile::append(std::string_view bytes) {
  if (!impl_) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pelmora
