#include "system/newerwindows_win32.h"

#include <atomic>

namespace pelmora::win32 {

namespace {
std::atomic<bool> hidden{false};
}  // namespace

void hideNewerFunctionsForTesting(bool hide) { hidden = hide; }

FARPROC newerProcAddress(const wchar_t* module, const char* name) {
  if (hidden) return nullptr;
  // GetModuleHandleW, not LoadLibraryW: the modules are loaded already, and a name alone given
  // to LoadLibraryW would be looked for along the search path.
  HMODULE loaded = ::GetModuleHandleW(module);
  return loaded != nullptr ? ::GetProcAddress(loaded, name) : nullptr;
}

}  // namespace pelmora::win32
