// Pelmora's online updater on Windows: one window that brings Pelmora.exe up to date and closes.
#include <windows.h>

#include <commctrl.h>

#include "base/opensslinit.h"
#include "system/dllsearch_win32.h"
#include "window/win32/pUpdate_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // First of all: from here on DLLs come from System32, never from the updater's own folder,
  // which may be Downloads or a folder other users can write. The DLLs that aren't among
  // Windows' known DLLs are delay-loaded (cmake/windows.cmake), so that none of them is loaded
  // before this line.
  if (!pelmora::win32::confineDllSearch()) return 1;
  if (!pelmora::startOpenSsl()) return 1;
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  pelmora::win32::TfrmUpdate frmUpdate(pelmora::buildSettings());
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
