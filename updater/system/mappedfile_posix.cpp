#include "system/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "base/uniquehandle.h"

namespace pelmora {

MappedFile::MappedFile(const std::filesystem::path& path, std::uint64_t maxSize) {
  // The mapping keeps its own reference to the file; the descriptor goes at the end.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maxSize ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
    return;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {  // mmap refuses a zero length; an empty view is still a valid file
    ok_ = true;
    return;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return;
  data_ = static_cast<const std::uint8_t*>(map);
  size_ = size;
  ok_ = true;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace pelmora
