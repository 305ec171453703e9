#include "system/readonlyfile.h"
#include "system/winhandle.h"

namespace pelmora {

struct ReadOnlyFile::Handle {
  WinFile file;
};

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path, std::uint64_t maxSize)
    : handle_(std::make_unique<Handle>()) {
  // Others may read the file or rename it meanwhile (the handle keeps reading the same file),
  // but a file that someone has open for writing is refused: it may be half written.
  handle_->file =
      WinFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle_->file || ::GetFileType(handle_->file.get()) != FILE_TYPE_DISK) return;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_->file.get(), &size) || size.QuadPart < 0) return;
  if (static_cast<std::uint64_t>(size.QuadPart) > maxSize) return;
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  ok_ = true;
}

ReadOnlyFile::~ReadOnlyFile() = default;

bool ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  return readFileAt(handle_->file.get(), offset, into);
}

}  // namespace pelmora
