// The update window on Win32: the platform's own controls laid out as designed (scaled to the
// monitor's DPI), the one-shot start timer, and the window's messages, which it hands to the
// toolkit-free update run (updaterun.h). The run shows everything through this window's view of
// its controls; message boxes are MessageBoxW, the launch goes through the desktop's shell
// (shelllaunch_win32.h).
// Everything runs on the thread that created the window; the HTTP calls block it and pump its
// messages while they wait, so the window procedure can be re-entered during the run.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "run/settings.h"
#include "run/updaterun.h"
#include "window/formdesign.h"
#include "window/win32/gdihandle_win32.h"

namespace pelmora::win32 {

class TfrmUpdate {
 public:
  // Control identifiers, for the dialog manager and for tests that read the window.
  enum Control : int {
    kPanel1 = 100,
    kImage1,
    kLabel1,
    kTitle,
    kGroupBox1,
    kMsgCaption,
    kProgressBar,
    kCancel,
    kStringGrid,
  };

  // Creates the window (hidden) with its controls and starts its timer.
  explicit TfrmUpdate(pelmora::UpdaterSettings settings);
  ~TfrmUpdate();
  TfrmUpdate(const TfrmUpdate&) = delete;
  TfrmUpdate& operator=(const TfrmUpdate&) = delete;

  void show();
  // The window, or nullptr once it has been destroyed.
  HWND handle() const { return FHandle; }
  HWND control(Control id) const;
  // Routes keyboard navigation (Tab, Return on the button) to the window; false when `msg` is
  // not for it. Every message loop that runs while the window lives calls this first.
  bool preTranslate(MSG& msg) const;

  // The installed version text of Pelmora.exe, or "0".
  std::string GetBuildInfo() const;

 private:
  class View;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void createControls();
  void applyLayout(UINT dpi);
  HFONT font(pelmora::form::Font font) const;
  void FormCreate();
  void TimerTimer();
  void CancelClick();
  void FormCloseQuery();

  HWND FHandle = nullptr;
  HWND Panel1 = nullptr;
  HWND Image1 = nullptr;
  HWND Label1 = nullptr;
  HWND Title = nullptr;
  HWND GroupBox1 = nullptr;
  HWND MsgCaption = nullptr;
  HWND ProgressBar = nullptr;
  HWND Cancel = nullptr;
  HWND StringGrid = nullptr;
  pelmora::UniqueFont FFont;    // the window's default, "MS Sans Serif" 8 pt
  pelmora::UniqueFont FSongti;  // "宋体" 9 pt (or the fallback)
  pelmora::UniqueFont FSongtiBold;
  pelmora::UniqueIcon FIcon;            // the picture's, at its size for the DPI
  pelmora::UniqueImageList FRowHeight;  // only sets the grid's row height
  UINT FDpi = 96;

  std::unique_ptr<View> FView;
  std::unique_ptr<pelmora::UpdateRun> FRun;
};

// The application's title: the executable's name without extension, first letter kept and
// the rest in lower case ("PelmoraUpdate" -> "Pelmoraupdate").
std::wstring applicationTitleOf(const std::filesystem::path& executable);

}  // namespace pelmora::win32
