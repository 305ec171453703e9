#include "system/mappedfile.h"

#include <limits>

#include "system/winhandle.h"

namespace pelmora {

MappedFile::MappedFile(const std::filesystem::path& path, std::uint64_t maxSize) {
  // Others may read the file or rename it meanwhile (the view keeps the old bytes), but a file
  // that someone has open for writing is refused: it may be half written.
  const WinFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return;
  const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
  if (bytes > maxSize || bytes > std::numeric_limits<std::size_t>::max()) return;
  if (bytes == 0) {  // an empty file can't be mapped, but it is still a valid, empty view
    ok_ = true;
    return;
  }
  const WinHandle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return;
  const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return;
  // The view holds the mapping, which holds the file; the handles can go.
  data_ = static_cast<const std::uint8_t*>(view);
  size_ = static_cast<std::size_t>(bytes);
  ok_ = true;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
}

}  // namespace pelmora
