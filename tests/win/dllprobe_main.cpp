// Loads version.dll one way and says by its exit code where the DLL came from: 0 from
// System32, 2 from the probe's own folder (where the test has planted one), 1 anywhere else or
// on failure. The ways:
//   win-dllprobe bare            LoadLibraryW("version.dll"), the search left as it starts
//   win-dllprobe bare-confined   the same after confineDllSearch()
//   win-dllprobe delayed         a delay-loaded call after confineDllSearch()
// With "as-windows-7" after the way, the newer functions are hidden first.
#include <windows.h>
#include <winver.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "system/dllsearch_win32.h"
#include "system/newerwindows_win32.h"

namespace {

std::filesystem::path moduleFile(HMODULE module) {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(path, n));
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  const std::wstring_view way = argv[1];
  if (argc > 2 && std::wstring_view(argv[2]) == L"as-windows-7")
    pelmora::win32::hideNewerFunctionsForTesting(true);
  if (way != L"bare" && !pelmora::win32::confineDllSearch()) return 1;
  if (way == L"delayed") {
    DWORD ignored = 0;
    ::GetFileVersionInfoSizeW(L"kernel32.dll", &ignored);
  } else if (::LoadLibraryW(L"version.dll") == nullptr) {
    return 1;
  }
  HMODULE loaded = ::GetModuleHandleW(L"version.dll");
  if (loaded == nullptr) return 1;
  const std::filesystem::path folder = moduleFile(loaded).parent_path();
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (sameFolder(folder, std::wstring(system, length))) return 0;
  if (sameFolder(folder, moduleFile(nullptr).parent_path())) return 2;
  return 1;
}
