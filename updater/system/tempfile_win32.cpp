// The temporary file's system calls on Windows: the file is held by a handle that shares no
// write and no delete, and is renamed and removed through it.
#include <windows.h>

#include <cstring>
#include <vector>

#include "system/tempfile.h"
#include "system/winhandle.h"

namespace pelmora {

// The file is opened without FILE_SHARE_DELETE or FILE_SHARE_WRITE, so while we hold it nobody
// can write it, delete it or rename it, and it is renamed and removed through this same handle:
// the name can't come to refer to another file in between.
struct TempFile::Impl {
  WinFile file;
  // Where the next write goes. Writes name their offset, since reading back moves the file
  // pointer.
  std::uint64_t written = 0;
};

void TempFile::FreeImpl::operator()(Impl* impl) const { delete impl; }

std::unique_ptr<TempFile::Impl, TempFile::FreeImpl> TempFile::makeImpl() {
  return std::unique_ptr<Impl, FreeImpl>(new Impl);
}

bool TempFile::isOpen() const { return static_cast<bool>(impl_->file); }

bool TempFile::removeLeftover(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (::DeleteFileW(path.c_str())) return true;
  error_ = lastOsError("DeleteFileW");
  return false;
}

bool TempFile::openNew(const std::filesystem::path& path) {
  impl_->file = WinFile(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (impl_->file) return true;
  error_ = lastOsError("CreateFileW");
  return false;
}

void TempFile::removeOpen() {
  FILE_DISPOSITION_INFO disposition{TRUE};
  ::SetFileInformationByHandle(impl_->file.get(), FileDispositionInfo, &disposition,
                               sizeof disposition);
}

void TempFile::close() {
  impl_->file.reset();
  impl_->written = 0;
}

bool TempFile::writeNow(std::span<const char> bytes) {
  if (!impl_->file) return false;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(impl_->written);
    at.OffsetHigh = static_cast<DWORD>(impl_->written >> 32);
    if (!::WriteFile(impl_->file.get(), bytes.data(), chunk, &written, &at)) {
      error_ = lastOsError("WriteFile");
      return false;
    }
    if (written == 0) {
      error_ = {"WriteFile", 0, "nothing written"};
      return false;
    }
    bytes = bytes.subspan(written);
    impl_->written += written;
  }
  return true;
}

bool TempFile::restartNow() {
  if (!impl_->file) return false;
  impl_->written = 0;
  if (!::SetFilePointerEx(impl_->file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    error_ = lastOsError("SetFilePointerEx");
    return false;
  }
  if (!::SetEndOfFile(impl_->file.get())) {
    error_ = lastOsError("SetEndOfFile");
    return false;
  }
  return true;
}

bool TempFile::flushNow() {
  if (!impl_->file) return false;
  if (::FlushFileBuffers(impl_->file.get())) return true;
  error_ = lastOsError("FlushFileBuffers");
  return false;
}

// Windows files carry no permission bits; the new file inherits the folder's access rules as
// the old one did.
bool TempFile::copyPermissionsNow(const std::filesystem::path&) {
  return static_cast<bool>(impl_->file);
}

ImageReader TempFile::readerNow() {
  LARGE_INTEGER size{};
  if (!impl_->file || !::GetFileSizeEx(impl_->file.get(), &size) || size.QuadPart < 0) {
    if (impl_->file) error_ = lastOsError("GetFileSizeEx");
    return {0, {}};
  }
  return {static_cast<std::uint64_t>(size.QuadPart),
          [this](std::uint64_t offset, std::span<std::uint8_t> into) {
            return readAt(offset, into, error_);
          }};
}

bool TempFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into, OsError& why) const {
  if (readFileAt(impl_->file.get(), offset, into)) return true;
  why = lastOsError("ReadFile");
  return false;
}

TempFile::Placed TempFile::replaceNow(const std::filesystem::path& target) {
  if (!impl_->file) return Placed::Failed;
  const std::wstring name = target.wstring();
  // FILE_RENAME_INFO ends in a flexible array that holds the new name.
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (!::SetFileInformationByHandle(impl_->file.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    // A running Pelmora.exe, a read-only one or a folder under its name: the old file stays.
    error_ = lastOsError("SetFileInformationByHandle");
    discard();
    return Placed::Failed;
  }
  placed_ = true;
  ::FlushFileBuffers(impl_->file.get());  // the rename itself, as MOVEFILE_WRITE_THROUGH would
  close();
  return Placed::Ok;
}

}  // namespace pelmora
