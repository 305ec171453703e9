// The log's file on Windows: a reparse point (a symbolic link, a junction) is opened as
// itself rather than followed, and the file is taken only when the handle is a file on a
// disk, no reparse point and no folder, with one link.
#include <windows.h>

#include <algorithm>

#include "system/appendfile.h"
#include "system/winhandle.h"

namespace pelmora {

struct AppendFile::Impl {
  WinFile file;
};

AppendFile::AppendFile(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file, even
  // with another process appending to the same one (the fallback folder is shared by every
  // updater of the user). Others may read and append meanwhile, as they could before.
  WinFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1)
    return;
  size_ = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  impl_ = std::make_unique<Impl>(Impl{std::move(file)});
}

AppendFile::~AppendFile() = default;

bool AppendFile::append(std::string_view bytes) {
  if (!impl_) return false;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(impl_->file.get(), bytes.data(), chunk, &written, nullptr) || written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace pelmora
