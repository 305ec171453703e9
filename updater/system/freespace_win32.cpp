#include "system/freespace.h"

#include <windows.h>

namespace pelmora {

// GetDiskFreeSpaceExW answers for the volume the folder is on, a mounted folder included.
// (mingw's std::filesystem::space asks about the path less its last part, that is, the
// parent's volume.)
std::optional<std::uintmax_t> freeSpace(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  std::wstring path = folder.wstring();
  // A UNC share is named with a trailing backslash; any other folder may have one too.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

}  // namespace pelmora
