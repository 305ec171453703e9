// Pelmora's online updater on Windows: one window that brings Pelmora.exe up to date and closes.
#include <windows.h>

#include <commctrl.h>

#include "opensslinit.h"
#include "pUpdate_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (!pelmora::startOpenSsl()) return 1;
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  TfrmUpdate frmUpdate(pelmora::buildSettings());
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
