#include <windows.h>

#include <string>

#include "system/userfolder.h"

namespace pelmora {

std::filesystem::path userStateFolder() {
  // Wide all the way: a user name outside the ANSI code page is common.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  const std::filesystem::path folder(value);
  if (!folder.is_absolute()) return {};
  return folder / L"Pelmora";
}

}  // namespace pelmora
