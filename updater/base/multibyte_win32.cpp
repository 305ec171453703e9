/*
 * Converts text between UTF-8 and UTF-16 with two Windows calls each way, one to measure and one
 * to fill; a failure in either gives an empty string.
 */
#include "base/multibyte_win32.h"

#include <windows.h>

#include <climits>

namespace pelmora {

std::wstring toUtf16(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit size the input needs no terminator, and n counts none.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n) != n) return {};
  return wide;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, utf8.data(), n, nullptr, nullptr) != n)
    return {};
  return utf8;
}

}  // namespace pelmora
