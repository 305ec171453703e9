// A file opened for reading only, read a range at a time through an ImageReader, so that the
// version reader and the signature check hold no more of it than they ask for. Used on the
// user-interface thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "image/imagereader.h"

namespace pelmora {

class ReadOnlyFile {
 public:
  // Opens the file; ok() is false when it can't be opened, isn't a regular file, or is larger
  // than maxSize (a hostile file is refused before anything reads it). On Windows a file that
  // someone has open for writing is refused too, and nobody can open it for writing meanwhile.
  explicit ReadOnlyFile(const std::filesystem::path& path,
                        std::uint64_t maxSize = std::uint64_t{1} << 32);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t size() const { return size_; }
  // Reads this file, which must outlive the reader.
  ImageReader reader() const {
    return {size_, [this](std::uint64_t offset, std::span<std::uint8_t> into) {
              return readAt(offset, into);
            }};
  }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint64_t size_ = 0;
  bool ok_ = false;

  bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;
};

}  // namespace pelmora
