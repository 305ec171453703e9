/*
 * Opens a file once and serves positioned reads from that descriptor, whose type and size are
 * checked on the descriptor itself, so a later rename of the path changes nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/uniquehandle.h"
#include "system/preadall_posix.h"
#include "system/readonlyfile.h"

namespace pelmora {

struct ReadOnlyFile::Handle {
  UniqueFd fd;
};

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path, std::uint64_t maxSize)
    : handle_(std::make_unique<Handle>()) {
  handle_->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle_->fd) return;
  struct stat st {};
  // A file of exactly maxSize passes; on refusal size_ stays 0.
  if (::fstat(handle_->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maxSize)
    return;
  size_ = static_cast<std::uint64_t>(st.st_size);
  ok_ = true;
}

// Defined here because unique_ptr needs the complete Handle to delete it.
ReadOnlyFile::~ReadOnlyFile() = default;

bool ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  // False if the file has shrunk below the range since size_ was taken.
  return preadAll(handle_->fd.get(), offset, into);
}

}  // namespace pelmora
