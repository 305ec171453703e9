#include <windows.h>

#include <string_view>

#include "base/multibyte_win32.h"
#include "system/oserror.h"

namespace pelmora {

OsError osError(const char* call, int code) {
  wchar_t buffer[512] = {};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buffer, 512, nullptr);
  // The message ends with a line break, which a log line doesn't want.
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
  return {call, code, toUtf8(std::wstring_view(buffer, n))};
}

OsError lastOsError(const char* call) { return osError(call, static_cast<int>(::GetLastError())); }

}  // namespace pelmora
