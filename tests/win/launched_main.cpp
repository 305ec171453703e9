// A stand-in for Pelmora.exe in the launch test, and a second process to launch it from:
//   win-launched                  leaves a file named "started" beside itself and ends
//   win-launched launch PROGRAM   starts PROGRAM as the updater starts Pelmora.exe; exits 0
//                                 when it did so without being elevated, 2 when elevated, 1
//                                 when the start failed
#include <windows.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "system/shelllaunch_win32.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring_view(argv[1]) == L"launch") {
    if (!pelmora::launchAsDesktopUser(argv[2], nullptr)) return 1;
    return pelmora::runsElevated() ? 2 : 0;
  }
  std::vector<wchar_t> self(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return 1;
  const auto marker =
      std::filesystem::path(std::wstring(self.data(), n)).parent_path() / L"started";
  const HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(file);
  return 0;
}
