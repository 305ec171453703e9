// Pelmora's online updater on Windows: one window that brings Pelmora.exe up to date and
// closes; with /check or /update, the same without a window, for scripts and scheduled tasks.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "window/win32/entry_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The C runtime's split of the command line, as every Windows program's main() gets it.
  std::vector<std::wstring> args;
  for (int i = 1; i < __argc; ++i) args.emplace_back(__wargv[i]);
  return pelmora::win32::updaterMain(args, pelmora::buildSettings());
}
