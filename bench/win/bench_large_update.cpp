// bench-large-update HOST APPDIR ANCHOR_PEM: one whole update through the real Win32 window,
// from the server at HOST into APPDIR (where the installed Pelmora.exe is), trusting the
// publisher "Pelmora Test Publisher" under ANCHOR_PEM. The message box at the end is answered
// No, and the button, once it reads 完成, is clicked. Prints the run's final status, its time
// and the process's peak memory. Run by scripts/bench-windows.sh with a file larger than a
// 32-bit process could map, to show that the update never holds the whole of it.
#include <windows.h>

#include <commctrl.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/multibyte_win32.h"
#include "base/opensslinit.h"
#include "files.h"
#include "run/settings.h"
#include "system/dllsearch_win32.h"
#include "window/win32/pUpdate_win32.h"

using pelmora::win32::TfrmUpdate;
using namespace std::chrono_literals;

namespace {

TfrmUpdate* form = nullptr;
bool closing = false;
std::string finalStatus;

std::wstring windowText(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return text;
}

BOOL CALLBACK findBox(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  ::GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// What a user does: No to the question at the end, then a click on 完成.
void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  if (form == nullptr || form->handle() == nullptr) return;
  HWND box = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), findBox, reinterpret_cast<LPARAM>(&box));
  if (box != nullptr) {
    const int answer = ::GetDlgItem(box, IDNO) != nullptr ? IDNO : IDOK;
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box, answer)));
    return;
  }
  const HWND cancel = form->control(TfrmUpdate::kCancel);
  if (!closing && windowText(cancel) == L"完成") {
    wchar_t cell[512] = {};
    ListView_GetItemText(form->control(TfrmUpdate::kStringGrid), 0, 1, cell, 512);
    finalStatus = pelmora::toUtf8(cell);
    closing = true;
    ::PostMessageW(form->handle(), WM_COMMAND, MAKEWPARAM(TfrmUpdate::kCancel, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cancel));
  }
}

double mib(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-large-update HOST APPDIR ANCHOR_PEM\n");
    return 2;
  }
  // As the updater starts.
  if (!pelmora::win32::confineDllSearch() || !pelmora::startOpenSsl()) return 1;
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  pelmora::UpdaterSettings settings;
  settings.host = pelmora::toUtf8(argv[1]);
  settings.appDir = argv[2];
  settings.trust = {"Pelmora Test Publisher", pelmora::testing::readFile(argv[3])};
  settings.startPause = 0ms;
  settings.launch = [](const std::filesystem::path&) {};

  const auto started = std::chrono::steady_clock::now();
  {
    TfrmUpdate window(settings);
    form = &window;
    window.show();
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, tick);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!window.preTranslate(msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    ::KillTimer(nullptr, timer);
    form = nullptr;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory);
  std::printf("final status: %s\n", finalStatus.c_str());
  std::printf("whole update (window shown to 完成 clicked): %.1f s\n", seconds);
  std::printf("peak working set: %.1f MiB; peak private bytes: %.1f MiB\n",
              mib(memory.PeakWorkingSetSize), mib(memory.PeakPagefileUsage));
  return finalStatus == "完成" ? 0 : 1;
}
