#include "window/win32/entry_win32.h"

#include <windows.h>

#include <commctrl.h>

#include <utility>
#include <vector>

#include "base/multibyte_win32.h"
#include "base/opensslinit.h"
#include "run/commandline.h"
#include "run/unattended.h"
#include "system/console.h"
#include "system/dllsearch_win32.h"
#include "window/win32/pUpdate_win32.h"

namespace pelmora::win32 {
namespace {

std::filesystem::path ownFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

int runWindow(pelmora::UpdaterSettings settings) {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  TfrmUpdate frmUpdate(std::move(settings));
  frmUpdate.show();
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!frmUpdate.preTranslate(msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return 0;
}

}  // namespace

int updaterMain(std::span<const std::wstring> args, pelmora::UpdaterSettings settings) {
  // Reading the arguments loads no DLL.
  std::vector<std::string> utf8;
  for (const std::wstring& arg : args) utf8.push_back(toUtf8(arg));
  const auto mode = parseCommandLine(utf8, CommandStyle::Windows);
  const int cannotStart =
      mode == RunMode::Window ? 1 : static_cast<int>(ExitCode::CheckFailed);
  // First of all: from here on DLLs come from System32, never from the updater's own folder,
  // which may be Downloads or a folder other users can write. The DLLs that aren't among
  // Windows' known DLLs are delay-loaded (cmake/windows.cmake), so that none of them is loaded
  // before this line.
  if (!confineDllSearch()) return cannotStart;
  if (!mode) {
    writeConsoleLine(usageText(CommandStyle::Windows));
    return static_cast<int>(ExitCode::Usage);
  }
  if (!startOpenSsl()) return cannotStart;
  if (*mode == RunMode::Window) return runWindow(std::move(settings));
  const RunResult result = runUnattended(std::move(settings), *mode, ownFolder());
  writeConsoleLine("PelmoraUpdate: " + resultLine(result));
  return static_cast<int>(exitCodeOf(result));
}

}  // namespace pelmora::win32
