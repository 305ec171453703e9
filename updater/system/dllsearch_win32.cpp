#include "system/dllsearch_win32.h"

#include <windows.h>

#include <delayimp.h>

#include <string>

#include "system/newerwindows_win32.h"

namespace pelmora::win32 {

namespace {

// mingw's delay-load helper asks this hook before it loads a DLL, and loads whatever the hook
// returns; given null it would call LoadLibraryA with the bare name, which on a Windows 7 without
// KB2533623 looks in the program's folder first. So the DLL is loaded here by its full System32
// path (with LOAD_WITH_ALTERED_SEARCH_PATH its own imports are looked for from System32 as well),
// and a failure ends the program rather than falling back to the search.
FARPROC WINAPI loadFromSystem32(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  // The names are the import library's, plain ASCII (CRYPT32.dll).
  std::wstring name;
  for (const char* c = info->szDll; *c != '\0'; ++c) name += static_cast<wchar_t>(*c);
  // A DLL that the program's manifest redirects (common controls 6) goes by its name: the
  // side-by-side lookup takes it from WinSxS before any folder is searched, where its full
  // System32 path would give the older version that lies there.
  ACTCTX_SECTION_KEYED_DATA redirection{};
  redirection.cbSize = sizeof redirection;
  HMODULE module = nullptr;
  if (::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                 name.c_str(), &redirection)) {
    module = ::LoadLibraryW(name.c_str());
  } else {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      const std::wstring path = std::wstring(folder, length) + L'\\' + name;
      module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  if (module == nullptr) ::TerminateProcess(::GetCurrentProcess(), ERROR_MOD_NOT_FOUND);
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

bool confineDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories =
      newerFunction<SetDefaultDllDirectoriesFn>(L"kernel32.dll", "SetDefaultDllDirectories");
  if (setDefaultDllDirectories == nullptr) return true;
  return setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

}  // namespace pelmora::win32

// Defined here, in the object that every program pulls in by calling confineDllSearch(), in place
// of mingw's empty one.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = pelmora::win32::loadFromSystem32;
}
