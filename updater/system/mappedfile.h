// A read-only view of a whole file, mapped into memory so that parsers see plain bytes.
// Used on the user-interface thread by the version reader and the signature check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace pelmora {

class MappedFile {
 public:
  // Maps the file read-only; ok() is false when it can't be opened, isn't a regular file, or
  // is larger than maxSize (so a hostile file never becomes a huge mapping). On Windows a file
  // that someone has open for writing is refused too.
  explicit MappedFile(const std::filesystem::path& path,
                      std::uint64_t maxSize = std::uint64_t{1} << 32);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return ok_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace pelmora
