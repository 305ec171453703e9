#include <windows.h>

#include <string>

#include "base/multibyte_win32.h"
#include "system/console.h"

namespace pelmora {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode);
}

// A console takes UTF-16, whatever its code page; a file or a pipe gets UTF-8.
void writeTo(HANDLE handle, std::string_view line) {
  if (isConsole(handle)) {
    const std::wstring wide = toUtf16(line) + L"\r\n";
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const std::string bytes = std::string(line) + "\r\n";
  DWORD written = 0;
  ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

void writeConsoleLine(std::string_view line) {
  // Handed to us: a redirection or a pipe of a script, or a console's own handle.
  const HANDLE given = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (given != nullptr && given != INVALID_HANDLE_VALUE && ::GetFileType(given) != FILE_TYPE_UNKNOWN) {
    writeTo(given, line);
    return;
  }
  // A program of the window subsystem started from cmd.exe is given nothing: the line goes to
  // the console of the process that started it, when it has one.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    writeTo(console, line);
    ::CloseHandle(console);
  }
  ::FreeConsole();
}

}  // namespace pelmora
