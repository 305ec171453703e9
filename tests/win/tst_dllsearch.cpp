// A version.dll planted beside a program (win-dllprobe.exe, copied with it into a fresh folder)
// is never the one loaded once the search is confined: not by a delay-loaded call, on a Windows
// with SetDefaultDllDirectories or without it (Windows 7 without KB2533623, shown by hiding
// it), and not by a bare LoadLibraryW where the search itself is confined. The rows that leave
// the search open show that the planted DLL would be loaded: the fixture can tell.
#include <doctest/doctest.h>

#include <filesystem>
#include <string>

#include "system/winhandle.h"
#include "winsupport.h"

using pelmora::testing::ChineseFolder;

namespace {

constexpr DWORD kFromSystem32 = 0, kFromOwnFolder = 2;

std::filesystem::path testFolder() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

// Runs the probe in `folder` with `arguments`; its exit code, or -1 where it didn't end.
long runProbe(const std::filesystem::path& folder, const std::wstring& arguments) {
  std::wstring command = L"\"" + (folder / L"win-dllprobe.exe").wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &info))
    return -1;
  pelmora::WinHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  if (::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<long>(code);
}

}  // namespace

TEST_CASE("a version.dll planted beside the program is never loaded once the search is confined") {
  // Wine takes its own DLLs before any file of the same name unless told otherwise; Windows
  // has no such preference, so the probes run as Windows would.
  const wchar_t* inherited = ::_wgetenv(L"WINEDLLOVERRIDES");
  std::wstring overrides = L"version=n,b";
  if (inherited != nullptr && *inherited != L'\0') overrides += L";" + std::wstring(inherited);
  REQUIRE(::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides.c_str()));

  struct Row {
    const char* name;
    const wchar_t* arguments;
    DWORD expected;
  };
  const Row rows[] = {
      {"a delay-loaded call", L"delayed", kFromSystem32},
      {"a delay-loaded call without SetDefaultDllDirectories", L"delayed as-windows-7",
       kFromSystem32},
      {"a bare LoadLibraryW after SetDefaultDllDirectories", L"bare-confined", kFromSystem32},
      {"a bare LoadLibraryW with the search left open", L"bare", kFromOwnFolder},
      {"a bare LoadLibraryW where SetDefaultDllDirectories is missing",
       L"bare-confined as-windows-7", kFromOwnFolder},
  };
  for (const Row& row : rows) {
    const std::string name = row.name;
    CAPTURE(name);
    ChineseFolder folder;
    const auto copy = std::filesystem::copy_options::none;
    std::filesystem::copy_file(testFolder() / L"win-dllprobe.exe",
                               folder.path() / L"win-dllprobe.exe", copy);
    std::filesystem::copy_file(testFolder() / L"planted" / L"version.dll",
                               folder.path() / L"version.dll", copy);
    CHECK(runProbe(folder.path(), row.arguments) == static_cast<long>(row.expected));
  }
  ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", inherited);
}
