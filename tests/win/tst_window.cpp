// Whole updates through the real Win32 window, against a loopback server in this program: the
// window is driven as a user would drive it, from a timer of its own thread that reads the
// list, answers the message boxes and presses the button once the run is over.
//
// With PELMORA_SHOTS set (a folder), the window asks for screenshots at two moments by writing
// NAME.request there holding its screen rectangle "x,y,w,h"; tests/win/with-shots.sh takes
// the picture and removes the request, and the run goes on.
#include <doctest/doctest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/multibyte_win32.h"
#include "base/serverlayout.h"
#include "image/offer.h"
#include "internetsettings.h"
#include "loopserver.h"
#include "net/proxy.h"
#include "offerkey.h"
#include "system/newerwindows_win32.h"
#include "tlschannel.h"
#include "window/formdesign.h"
#include "window/win32/pUpdate_win32.h"
#include "winsupport.h"

using pelmora::win32::TfrmUpdate;

using namespace std::chrono_literals;
using pelmora::testing::ChineseFolder;
using pelmora::testing::fixturesFolder;
using pelmora::testing::InternetSettings;
using pelmora::testing::kDirect;
using pelmora::testing::kManualProxy;
using pelmora::testing::LoopServer;
using pelmora::testing::readFile;
using pelmora::testing::writeFile;

namespace {

std::wstring windowText(HWND window) {
  wchar_t text[1024] = {};
  ::GetWindowTextW(window, text, 1024);
  return text;
}

// How the status box's text shows on the screen, set against the same text drawn alone with
// the label's font: a pixel is ink where it differs from the ground.
struct Ink {
  int drawn = 0;    // ink pixels of the text drawn alone
  int missing = 0;  // ink there, not on the screen
  int extra = 0;    // ink on the screen, not there
};

// A 32-bit top-down bitmap's format, as GetDIBits and CreateDIBSection take it.
BITMAPINFO topDown32(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

Ink compareWithText(HWND label) {
  RECT r{};
  ::GetClientRect(label, &r);
  const int width = r.right, height = r.bottom;
  const std::wstring text = windowText(label);
  BITMAPINFO info = topDown32(width, height);
  HDC screen = ::GetDC(label);
  std::vector<HBITMAP> bitmaps;
  auto canvas = [&](void** bits) {
    HDC dc = ::CreateCompatibleDC(screen);
    bitmaps.push_back(::CreateDIBSection(screen, &info, DIB_RGB_COLORS, bits, nullptr, 0));
    ::SelectObject(dc, bitmaps.back());
    return dc;
  };
  void* shotBits = nullptr;
  void* drawnBits = nullptr;
  HDC shot = canvas(&shotBits);
  HDC drawn = canvas(&drawnBits);
  // What the window's surface holds now, after every paint that was due.
  ::BitBlt(shot, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  // The label draws its text as a static control with SS_LEFT does.
  ::FillRect(drawn, &r, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  ::SelectObject(drawn, reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0)));
  ::SetTextColor(drawn, RGB(0, 0, 0));
  ::SetBkMode(drawn, TRANSPARENT);
  ::DrawTextW(drawn, text.c_str(), -1, &r, DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_NOPREFIX);
  ::GdiFlush();

  const auto* shotPixels = static_cast<const std::uint32_t*>(shotBits);
  const auto* drawnPixels = static_cast<const std::uint32_t*>(drawnBits);
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The screen's ground is its commonest colour.
  std::map<std::uint32_t, std::size_t> colours;
  for (std::size_t i = 0; i < count; ++i) ++colours[shotPixels[i] & 0xffffffu];
  std::uint32_t ground = 0;
  std::size_t most = 0;
  for (const auto& [colour, n] : colours)
    if (n > most) std::tie(ground, most) = std::tie(colour, n);
  Ink ink;
  for (std::size_t i = 0; i < count; ++i) {
    const bool onScreen = (shotPixels[i] & 0xffffffu) != ground;
    const bool inText = (drawnPixels[i] & 0xffffffu) != 0xffffffu;
    ink.drawn += inText;
    ink.missing += inText && !onScreen;
    ink.extra += onScreen && !inText;
  }
  for (HDC dc : {shot, drawn}) ::DeleteDC(dc);
  for (HBITMAP bitmap : bitmaps) ::DeleteObject(bitmap);
  ::ReleaseDC(label, screen);
  return ink;
}

// The pixels of `rect` (in `window`'s client area) where the screen differs from what the
// window has painted: the screen is the X server's, which shows a window's paint only once the
// window lets it go there.
int unshownPixels(HWND window, RECT rect) {
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  POINT origin{rect.left, rect.top};
  ::ClientToScreen(window, &origin);
  BITMAPINFO info = topDown32(width, height);
  std::vector<std::uint32_t> painted(static_cast<std::size_t>(width * height));
  std::vector<std::uint32_t> shown(painted.size());
  for (const bool screen : {false, true}) {
    HWND from = screen ? nullptr : window;
    HDC source = ::GetDC(from);
    HDC copy = ::CreateCompatibleDC(source);
    HBITMAP bitmap = ::CreateCompatibleBitmap(source, width, height);
    HGDIOBJ old = ::SelectObject(copy, bitmap);
    ::BitBlt(copy, 0, 0, width, height, source, screen ? origin.x : rect.left,
             screen ? origin.y : rect.top, SRCCOPY);
    ::SelectObject(copy, old);
    ::GetDIBits(copy, bitmap, 0, static_cast<UINT>(height), (screen ? shown : painted).data(),
                &info, DIB_RGB_COLORS);
    ::DeleteObject(bitmap);
    ::DeleteDC(copy);
    ::ReleaseDC(from, source);
  }
  int differ = 0;
  for (std::size_t i = 0; i < painted.size(); ++i)
    differ += (painted[i] & 0xffffffu) != (shown[i] & 0xffffffu);
  return differ;
}

// What `control` shows in its client area now, top row first, as 0x00RRGGBB.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const {
    return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)] &
           0xffffffu;
  }
};

// The pixels of `window`'s DC (a control's client area, or the screen for none) in `r`.
Pixels copyPixels(HWND window, RECT r) {
  Pixels p{static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top), {}};
  p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
  BITMAPINFO info = topDown32(p.width, p.height);
  HDC source = ::GetDC(window);
  HDC copy = ::CreateCompatibleDC(source);
  HBITMAP bitmap = ::CreateCompatibleBitmap(source, p.width, p.height);
  HGDIOBJ old = ::SelectObject(copy, bitmap);
  ::BitBlt(copy, 0, 0, p.width, p.height, source, r.left, r.top, SRCCOPY);
  ::SelectObject(copy, old);
  ::GetDIBits(copy, bitmap, 0, static_cast<UINT>(p.height), p.rgb.data(), &info, DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(copy);
  ::ReleaseDC(window, source);
  return p;
}

Pixels grab(HWND control) {
  RECT r{};
  ::GetClientRect(control, &r);
  return copyPixels(control, r);
}

// What the screen shows in `r`, the parts of any window over it included.
Pixels grabScreen(RECT r) { return copyPixels(nullptr, r); }

std::uint32_t rgbOf(COLORREF colour) {
  return static_cast<std::uint32_t>(GetRValue(colour)) << 16 |
         static_cast<std::uint32_t>(GetGValue(colour)) << 8 | GetBValue(colour);
}

// The screenshots asked for, when PELMORA_SHOTS names a folder.
class Shots {
 public:
  Shots() {
    const wchar_t* folder = ::_wgetenv(L"PELMORA_SHOTS");
    if (folder != nullptr) folder_ = folder;
  }
  bool wanted() const { return !folder_.empty(); }
  // Asks for a picture of `window` named `name`; true once it has been taken (at once when
  // no pictures are wanted). One picture is asked for at a time.
  bool take(const std::wstring& name, HWND window) {
    if (!wanted()) return true;
    if (!pending_.empty()) {
      if (std::filesystem::exists(folder_ / (pending_ + L".request"))) return false;
      const bool done = pending_ == name;
      pending_.clear();
      return done;
    }
    RECT r{};
    ::GetWindowRect(window, &r);
    const std::string rect = std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                             std::to_string(r.right - r.left) + "," +
                             std::to_string(r.bottom - r.top);
    if (writeFile(folder_ / (name + L".request"), rect)) pending_ = name;
    return false;
  }

 private:
  std::filesystem::path folder_;
  std::wstring pending_;
};

// The folder of the squid that tests/win/squid.sh started (PELMORA_SQUID): its port and log.
std::filesystem::path squidFolder() {
  const wchar_t* folder = ::_wgetenv(L"PELMORA_SQUID");
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

// The test's hands on the window.
struct Driver {
  TfrmUpdate* form = nullptr;
  LoopServer* server = nullptr;
  bool shootDownload = false;
  std::vector<std::string> boxes;     // the texts of the message boxes, in order
  std::vector<std::string> headlines;  // the headline and the status box as each box came
  std::vector<std::string> statuses;  // each new text of the status cell
  std::string finalStatus;
  std::string finalMessage;  // the status box's text at the end
  Ink finalInk;
  bool downloadShot = false;
  bool finishedShot = false;
  bool closing = false;
  bool timedOut = false;
  bool launched = false;
  // 取消 clicked once the download is under way; the screen where the window was, shortly after.
  bool cancelDuringDownload = false;
  bool cancelPosted = false;
  std::thread screenAfterCancel;
  std::unique_ptr<Pixels> afterCancel;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 120s;
  Shots shots;
};

Driver* driver = nullptr;

BOOL CALLBACK findBox(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  ::GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// The box's message: its longest static text (the icon is a static without text).
BOOL CALLBACK longestStatic(HWND child, LPARAM longest) {
  wchar_t name[16] = {};
  ::GetClassNameW(child, name, 16);
  const std::wstring text = windowText(child);
  auto& best = *reinterpret_cast<std::wstring*>(longest);
  if (_wcsicmp(name, L"Static") == 0 && text.size() > best.size()) best = text;
  return TRUE;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  Driver& d = *driver;
  const HWND form = d.form->handle();
  if (form == nullptr) return;
  if (std::chrono::steady_clock::now() > d.deadline) {
    d.timedOut = true;
    ::DestroyWindow(form);
    return;
  }

  HWND box = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), findBox, reinterpret_cast<LPARAM>(&box));
  if (box != nullptr) {
    std::wstring text;
    ::EnumChildWindows(box, longestStatic, reinterpret_cast<LPARAM>(&text));
    d.boxes.push_back(pelmora::toUtf8(text));
    d.headlines.push_back(pelmora::toUtf8(windowText(d.form->control(TfrmUpdate::kTitle))) + " | " +
                          pelmora::toUtf8(windowText(d.form->control(TfrmUpdate::kMsgCaption))));
    const int answer = ::GetDlgItem(box, IDNO) != nullptr ? IDNO : IDOK;
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box, answer)));
    return;
  }

  wchar_t cell[512] = {};
  ListView_GetItemText(d.form->control(TfrmUpdate::kStringGrid), 0, 1, cell, 512);
  const std::string status = pelmora::toUtf8(cell);
  if (d.statuses.empty() || d.statuses.back() != status) d.statuses.push_back(status);

  const HWND progress = d.form->control(TfrmUpdate::kProgressBar);
  if (d.shootDownload && !d.downloadShot && status == "下载中(HTTP)..." &&
      ::SendMessageW(progress, PBM_GETPOS, 0, 0) > 0) {
    d.downloadShot = d.shots.take(L"windows-downloading", form);
    if (d.downloadShot) d.server->release();
  }

  const HWND cancel = d.form->control(TfrmUpdate::kCancel);
  if (d.cancelDuringDownload && !d.cancelPosted && status == "下载中(HTTP)..." &&
      ::SendMessageW(progress, PBM_GETPOS, 0, 0) > 0) {
    d.cancelPosted = true;
    RECT place{};
    ::GetWindowRect(form, &place);
    ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(TfrmUpdate::kCancel, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cancel));
    // The screen as the user sees it a moment later; this thread may be held meanwhile.
    d.screenAfterCancel = std::thread([&d, place] {
      std::this_thread::sleep_for(300ms);
      d.afterCancel = std::make_unique<Pixels>(grabScreen(place));
    });
    return;
  }
  if (!d.closing && windowText(cancel) == L"完成") {
    d.finalStatus = status;
    const HWND message = d.form->control(TfrmUpdate::kMsgCaption);
    d.finalMessage = pelmora::toUtf8(windowText(message));
    d.finalInk = compareWithText(message);
    if (!d.finishedShot) {
      d.finishedShot = !d.shootDownload || d.shots.take(L"windows-finished", form);
      if (!d.finishedShot) return;
    }
    // The user's click on the button, which now reads 完成.
    d.closing = true;
    ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(TfrmUpdate::kCancel, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cancel));
  }
}

// One whole run of the window over `appDir` against `server`, to its end.
void runWindowWith(Driver& d, const std::filesystem::path& appDir, LoopServer& server,
                   const std::function<void(pelmora::UpdaterSettings&)>& adjust = {}) {
  d.server = &server;
  pelmora::UpdaterSettings settings;
  settings.host = server.host();
  settings.trust = {"Pelmora Test Publisher", readFile(fixturesFolder() / L"root.pem")};
  settings.appDir = appDir;
  settings.startPause = 0ms;
  settings.launch = [&d](const std::filesystem::path&) { d.launched = true; };
  if (adjust) adjust(settings);
  driver = &d;
  {
    TfrmUpdate form(settings);
    d.form = &form;
    form.show();
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, tick);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!form.preTranslate(msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    ::KillTimer(nullptr, timer);
  }
  if (d.screenAfterCancel.joinable()) d.screenAfterCancel.join();
  driver = nullptr;
  d.form = nullptr;
  d.server = nullptr;
}

Driver runWindow(const std::filesystem::path& appDir, LoopServer& server, bool shootDownload,
                 const std::function<void(pelmora::UpdaterSettings&)>& adjust = {}) {
  Driver d;
  d.shootDownload = shootDownload;
  runWindowWith(d, appDir, server, adjust);
  return d;
}

// What a whole update needs: the window's controls, and the signed Pelmora.exe of version
// 0.9.0.0 installed and of 1.0.0.0 offered.
struct UpdateFiles {
  std::string oldExe;
  std::string newExe;
};
UpdateFiles prepareUpdate() {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  UpdateFiles files{readFile(fixturesFolder() / L"old.exe"),
                    readFile(fixturesFolder() / L"new.exe")};
  REQUIRE(!files.oldExe.empty());
  REQUIRE(!files.newExe.empty());
  return files;
}

// Whether a request head asks for the executable (its size or the file), not the version.
bool asksForExecutable(const std::string& head) {
  const std::string path = std::string(" ") + pelmora::layout::kExecutablePath + " ";
  return head.find(path) != std::string::npos;
}

// A server offering version 1.0.0.0 as `newExe`.
LoopServer::Handler offering(const std::string& newExe) {
  return [&newExe](const std::string& head) {
    return LoopServer::reply(head, "200 OK",
                             asksForExecutable(head) ? newExe : std::string("1.0.0.0"));
  };
}

// The pixels where `a` and `b` differ on the outline of `r`.
int outlineDifference(const Pixels& a, const Pixels& b, RECT r) {
  int differ = 0;
  const auto check = [&](LONG x, LONG y) {
    differ += a.at(static_cast<int>(x), static_cast<int>(y)) !=
              b.at(static_cast<int>(x), static_cast<int>(y));
  };
  for (LONG x = r.left; x < r.right; ++x) {
    check(x, r.top);
    check(x, r.bottom - 1);
  }
  return differ;
}

// The screen's logical dpi, which under Wine (not per-monitor) is every window's.
UINT screenDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

// Where a window's frame, its client area and each control lie, in the client area's
// coordinates.
struct Geometry {
  SIZE frame{}, client{};
  std::map<int, RECT> controls;
};

Geometry geometryOf(const TfrmUpdate& form) {
  Geometry g;
  RECT r{};
  ::GetWindowRect(form.handle(), &r);
  g.frame = {r.right - r.left, r.bottom - r.top};
  ::GetClientRect(form.handle(), &r);
  g.client = {r.right, r.bottom};
  for (int id = TfrmUpdate::kPanel1; id <= TfrmUpdate::kStringGrid; ++id) {
    ::GetWindowRect(form.control(static_cast<TfrmUpdate::Control>(id)), &r);
    ::MapWindowPoints(nullptr, form.handle(), reinterpret_cast<POINT*>(&r), 2);
    g.controls[id] = r;
  }
  return g;
}

// Makes the newer functions unavailable for as long as it lives.
struct AsOnWindows7 {
  AsOnWindows7() { pelmora::win32::hideNewerFunctionsForTesting(true); }
  ~AsOnWindows7() { pelmora::win32::hideNewerFunctionsForTesting(false); }
};

}  // namespace

// Windows 10 1607 on gives each window's dpi and its frame at that dpi (GetDpiForWindow,
// AdjustWindowRectExForDpi); before it the window takes the screen's dpi and the system's frame.
TEST_CASE("the window lays out the same without the newer functions, as on Windows 7") {
  auto hasGetDpiForWindow = [] {
    return pelmora::win32::newerFunction<FARPROC>(L"user32.dll", "GetDpiForWindow") != nullptr;
  };
  REQUIRE(screenDpi() == 96);
  REQUIRE(hasGetDpiForWindow());
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  ChineseFolder folder;
  pelmora::UpdaterSettings settings;
  settings.host = "127.0.0.1:9";  // never asked
  settings.appDir = folder.path();
  auto laidOut = [&] {
    TfrmUpdate form(settings);
    return geometryOf(form);
  };
  const Geometry newer = laidOut();
  const Geometry older = [&] {
    AsOnWindows7 windows7;
    CHECK_FALSE(hasGetDpiForWindow());
    return laidOut();
  }();
  // The client area as designed either way: the frame was grown by the frame the window has.
  for (const Geometry* g : {&newer, &older}) {
    CHECK(g->client.cx == pelmora::form::kClientWidth);
    CHECK(g->client.cy == pelmora::form::kClientHeight);
  }
  CHECK(older.frame.cx == newer.frame.cx);
  CHECK(older.frame.cy == newer.frame.cy);
  for (const auto& [id, r] : newer.controls) {
    CAPTURE(id);
    const RECT& o = older.controls.at(id);
    CHECK(std::tie(o.left, o.top, o.right, o.bottom) == std::tie(r.left, r.top, r.right, r.bottom));
  }
}

// The window as it first shows, before its run: no message loop runs, so its timer never fires,
// and each paint is asked for directly.
TEST_CASE(
    "the picture is round with a soft edge; the grid has the designed rows and a focus mark") {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  ChineseFolder folder;
  pelmora::UpdaterSettings settings;
  settings.host = "127.0.0.1:9";  // never asked
  settings.appDir = folder.path();
  {
    TfrmUpdate form(settings);
    form.show();
    const UINT dpi = screenDpi();

    SUBCASE("the picture") {
      const HWND image = form.control(TfrmUpdate::kImage1);
      ::UpdateWindow(image);
      const Pixels p = grab(image);
      REQUIRE(p.width == ::MulDiv(41, static_cast<int>(dpi), 96));
      REQUIRE(p.height == p.width);
      const std::uint32_t white = 0xffffff;
      // The strip's white in the corners: the disc leaves them.
      CHECK(p.at(0, 0) == white);
      CHECK(p.at(p.width - 1, 0) == white);
      CHECK(p.at(0, p.height - 1) == white);
      CHECK(p.at(p.width - 1, p.height - 1) == white);
      // Round: the disc ends at the same distance from the middle in every direction.
      const double middle = (p.width - 1) / 2.0;
      double nearest = p.width, farthest = 0;
      for (int step = 0; step < 32; ++step) {
        const double angle = step * 3.14159265358979 / 16;
        double end = 0;
        for (double t = 0; t <= middle; t += 0.25) {
          const int x = static_cast<int>(std::lround(middle + t * std::cos(angle)));
          const int y = static_cast<int>(std::lround(middle + t * std::sin(angle)));
          if (p.at(x, y) != white) end = t;
        }
        nearest = std::min(nearest, end);
        farthest = std::max(farthest, end);
      }
      CAPTURE(nearest);
      CAPTURE(farthest);
      CHECK(farthest - nearest <= 1.5);
      // A soft edge all round: in the ring where only the disc's edge lies (the arrow stays
      // well inside it), pixels between the disc's deep blue and the white, in every eighth.
      int soft[8] = {};
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          const double dx = x - middle, dy = y - middle;
          const double distance = std::hypot(dx, dy);
          if (distance < 0.38 * p.width || distance > 0.5 * p.width) continue;
          const std::uint32_t c = p.at(x, y);
          const int red = static_cast<int>(c >> 16);
          if (c == white || red <= 100) continue;  // the disc's red is at most 70
          const double turn = std::atan2(dy, dx) + 3.14159265358979;
          ++soft[std::min(7, static_cast<int>(turn / (3.14159265358979 / 4)))];
        }
      }
      for (int eighth = 0; eighth < 8; ++eighth) {
        CAPTURE(eighth);
        CHECK(soft[eighth] >= 3);
      }
    }

    SUBCASE("the grid: rows as designed, lines only along them") {
      const HWND grid = form.control(TfrmUpdate::kStringGrid);
      ::UpdateWindow(grid);
      RECT first{}, last{};
      REQUIRE(ListView_GetItemRect(grid, 0, &first, LVIR_BOUNDS));
      REQUIRE(ListView_GetItemRect(grid, ListView_GetItemCount(grid) - 1, &last, LVIR_BOUNDS));
      CHECK(ListView_GetItemCount(grid) == 2);  // under the header row
      CHECK(first.bottom - first.top == ::MulDiv(18, static_cast<int>(dpi), 96));
      const Pixels p = grab(grid);
      const std::uint32_t ground = rgbOf(ListView_GetBkColor(grid));
      // A line between the rows...
      int line = 0;
      for (int x = 0; x < p.width; ++x)
        line += p.at(x, first.bottom - 1) != ground || p.at(x, first.bottom) != ground;
      CHECK(line >= p.width / 2);
      // ... and none below them.
      int below = 0;
      for (int y = last.bottom + 1; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) below += p.at(x, y) != ground;
      CHECK(below == 0);
      // The lines stand out from the white: the shadow colour, not the face's near-white.
      const auto gray = [](std::uint32_t c) {
        return (((c >> 16) & 0xff) + ((c >> 8) & 0xff) + (c & 0xff)) / 3;
      };
      const std::uint32_t lineColour = p.at((first.left + first.right) / 4, first.bottom - 1);
      CAPTURE(lineColour);
      CHECK(gray(ground) - gray(lineColour) >= 48);
      // The fixed row as high as the others, and nothing of it right of the last column.
      const HWND header = ListView_GetHeader(grid);
      ::UpdateWindow(header);
      RECT lastColumn{};
      REQUIRE(Header_GetItemRect(header, Header_GetItemCount(header) - 1, &lastColumn));
      CHECK(lastColumn.bottom - lastColumn.top == ::MulDiv(18, static_cast<int>(dpi), 96));
      const Pixels h = grab(header);
      CHECK(h.height == ::MulDiv(18, static_cast<int>(dpi), 96));
      int filler = 0;
      for (int y = 0; y < h.height; ++y)
        for (int x = lastColumn.right; x < h.width; ++x) filler += h.at(x, y) != ground;
      CHECK(filler == 0);
    }

    SUBCASE("the keys of a dialog: Return presses the button wherever the focus is") {
      const HWND grid = form.control(TfrmUpdate::kStringGrid);
      const HWND cancel = form.control(TfrmUpdate::kCancel);
      const auto press = [&](UINT key) {
        MSG msg{::GetFocus(), WM_KEYDOWN, key, 0, 0, {}};
        CHECK(form.preTranslate(msg));
      };
      const auto isDefault = [&] {
        return (::GetWindowLongW(cancel, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      };
      ::SetFocus(cancel);
      CHECK(isDefault());
      press(VK_TAB);
      REQUIRE(::GetFocus() == grid);
      CHECK(isDefault());  // still the button Return presses, and drawn so
      press(VK_RETURN);    // 取消 before the run begins: the window closes, asking nothing
      CHECK(form.handle() == nullptr);
    }

    SUBCASE("the keys of a dialog: Escape means the close box") {
      ::SetFocus(form.control(TfrmUpdate::kStringGrid));
      MSG msg{::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
      CHECK(form.preTranslate(msg));
      CHECK(form.handle() == nullptr);
    }

    SUBCASE("the grid marks its current row while it has the focus") {
      const HWND grid = form.control(TfrmUpdate::kStringGrid);
      const HWND cancel = form.control(TfrmUpdate::kCancel);
      RECT row{};
      REQUIRE(ListView_GetItemRect(grid, 0, &row, LVIR_BOUNDS));
      ::SetFocus(cancel);
      ::UpdateWindow(grid);
      const Pixels unfocused = grab(grid);
      ::SetFocus(grid);
      ::UpdateWindow(grid);
      const Pixels focused = grab(grid);
      ::SetFocus(cancel);
      ::UpdateWindow(grid);
      const Pixels again = grab(grid);
      // A dotted frame round the row: a dot in every other pixel along its edges.
      CHECK(outlineDifference(unfocused, focused, row) >= (row.right - row.left) / 3);
      CHECK(outlineDifference(unfocused, again, row) == 0);
    }
  }
  // The window's end posted a quit for a message loop that never ran.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_CASE("an update found, downloaded, verified and put in place; then ones that don't fit") {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  const auto fixtures = fixturesFolder();
  const std::string oldExe = readFile(fixtures / L"old.exe");       // 0.9.0.0, signed
  const std::string newExe = readFile(fixtures / L"new.exe");       // 1.0.0.0, signed
  const std::string updaterExe = readFile(fixtures / L"good.exe");  // PelmoraUpdate.exe, signed
  const std::string unsignedExe = readFile(fixtures / L"unsigned.exe");
  REQUIRE(!oldExe.empty());
  REQUIRE(!newExe.empty());
  REQUIRE(!updaterExe.empty());

  ChineseFolder folder;
  const auto mainExe = folder.path() / L"Pelmora.exe";
  const auto temp = folder.path() / L"pelmora.tmp~";
  const std::string* served = &newExe;
  std::string version = "1.0.0.0";
  bool missingOnGet = false;  // the file is announced, but not there to be fetched
  bool cutAtHalf = false;     // the first GET of the file ends at half; a Range gets the rest
  LoopServer server([&](const std::string& head) {
    const bool exe = asksForExecutable(head);
    if (exe && missingOnGet && head.rfind("GET ", 0) == 0)
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (exe && cutAtHalf && head.rfind("GET ", 0) == 0) {
      const std::size_t size = served->size(), half = size / 2;
      if (head.find("\r\nRange: ") == std::string::npos)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
               "\r\nETag: \"w1\"\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n" +
               served->substr(0, half);
      return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(size - half) +
             "\r\nContent-Range: bytes " + std::to_string(half) + "-" + std::to_string(size - 1) +
             "/" + std::to_string(size) + "\r\n\r\n" + served->substr(half);
    }
    return LoopServer::reply(head, "200 OK", exe ? *served : version);
  });
  const Shots shots;

  SUBCASE("signed by the publisher: Pelmora.exe becomes the new file") {
    // Half of the file, then a pause until the picture of the download under way is taken.
    if (shots.wanted()) server.holdAfter(newExe.size() / 2);
    REQUIRE(writeFile(mainExe, oldExe));
    // Once the file is written out, the status cell has been on the screen with the text said
    // before the flush, however short the flush was.
    std::string statusWritten;
    int unshown = -1;
    const Driver d = runWindow(folder.path(), server, true, [&](pelmora::UpdaterSettings& s) {
      s.onStep = [&](const char* step) {
        if (std::string(step) != "verify" || driver == nullptr) return;
        const HWND grid = driver->form->control(TfrmUpdate::kStringGrid);
        wchar_t cell[512] = {};
        ListView_GetItemText(grid, 0, 1, cell, 512);
        statusWritten = pelmora::toUtf8(cell);
        RECT r{};
        ListView_GetSubItemRect(grid, 0, 1, LVIR_LABEL, &r);
        unshown = unshownPixels(grid, r);
      };
    });
    CHECK(statusWritten == "下载完成,后续处理...");
    CHECK(unshown == 0);
    CHECK_FALSE(d.timedOut);
    CHECK_FALSE(d.launched);  // the question was answered No
    CHECK(d.finalStatus == "完成");
    CHECK(d.boxes == std::vector<std::string>{"在线升级完成，是否现在运行Pelmora?"});
    CHECK(readFile(mainExe) == newExe);
    CHECK_FALSE(std::filesystem::exists(temp));
    // The log beside it, in UTF-8 whatever the folder's name.
    const std::string log = readFile(folder.path() / L"PelmoraUpdate.log");
    INFO(log);
    CHECK(log.find(pelmora::toUtf8(folder.path().filename().wstring()) + "\n") !=
          std::string::npos);
    CHECK(log.find("outcome: Pelmora.exe updated from 0.9.0.0 to 1.0.0.0\n") != std::string::npos);
  }
  SUBCASE("cut at half and resumed: Pelmora.exe becomes the new file") {
    cutAtHalf = true;
    REQUIRE(writeFile(mainExe, oldExe));
    const Driver d = runWindow(folder.path(), server, false, [](pelmora::UpdaterSettings& s) {
      s.retryPauses = {std::chrono::milliseconds(100)};
    });
    CHECK_FALSE(d.timedOut);
    CHECK(d.finalStatus == "完成");
    CHECK(readFile(mainExe) == newExe);
    CHECK_FALSE(std::filesystem::exists(temp));
    // Only the second request for the file asks for its rest, of the same version of it.
    std::vector<std::string> gets;
    for (const std::string& request : server.requests())
      if (request.rfind("GET ", 0) == 0 && asksForExecutable(request)) gets.push_back(request);
    REQUIRE(gets.size() == 2);
    CHECK(gets[0].find("Range:") == std::string::npos);
    CHECK(gets[1].find("\r\nRange: bytes=" + std::to_string(newExe.size() / 2) +
                       "-\r\nIf-Range: \"w1\"\r\n") != std::string::npos);
  }
  SUBCASE("not signed: the old Pelmora.exe stays") {
    served = &unsignedExe;
    REQUIRE(writeFile(mainExe, oldExe));
    const Driver d = runWindow(folder.path(), server, false);
    CHECK_FALSE(d.timedOut);
    CHECK_FALSE(d.launched);  // the question was answered No
    CHECK(d.finalStatus == "失败-文件签名校验未通过.");
    CHECK(d.finalMessage == d.finalStatus);
    CHECK(d.finalInk.drawn > 0);
    CHECK(d.finalInk.missing == 0);
    CHECK(d.finalInk.extra == 0);
    CHECK(d.boxes == std::vector<std::string>{"在线升级未完成，是否现在运行Pelmora?"});
    CHECK(readFile(mainExe) == oldExe);
    CHECK_FALSE(std::filesystem::exists(temp));
    CHECK(readFile(folder.path() / L"PelmoraUpdate.log")
              .find("outcome: failed: download: the image is not signed\n") != std::string::npos);
  }
  SUBCASE("the maker's own signed updater, offered as its own version: the old Pelmora.exe stays") {
    // The installed file gives only a ProductName, which the updater shares; its
    // OriginalFilename is what gives it away.
    served = &updaterExe;
    version = PELMORA_UPDATER_VERSION;
    REQUIRE(writeFile(mainExe, oldExe));
    const Driver d = runWindow(folder.path(), server, false);
    CHECK_FALSE(d.timedOut);
    CHECK(d.finalStatus == "失败-下载文件版本不符.");
    CHECK(d.finalMessage == d.finalStatus);
    CHECK(d.finalInk.drawn > 0);
    CHECK(d.finalInk.missing == 0);
    CHECK(d.finalInk.extra == 0);
    CHECK(readFile(mainExe) == oldExe);
    CHECK_FALSE(std::filesystem::exists(temp));
  }
  SUBCASE("取消 during the download: the window leaves the screen at once, Pelmora.exe as it was") {
    server.holdAfter(newExe.size() / 2);  // the download stays under way until the end
    REQUIRE(writeFile(mainExe, oldExe));
    Driver d;
    d.cancelDuringDownload = true;
    runWindowWith(d, folder.path(), server);
    server.release();
    CHECK_FALSE(d.timedOut);
    REQUIRE(d.cancelPosted);
    REQUIRE(d.afterCancel);
    // Nothing of the window: the screen behind it is one colour (Xvfb's root here).
    const Pixels& p = *d.afterCancel;
    std::size_t same = 0;
    for (const std::uint32_t c : p.rgb) same += (c & 0xffffff) == (p.rgb.front() & 0xffffff);
    CAPTURE(same);
    CHECK(same >= p.rgb.size() * 99 / 100);
    CHECK(d.boxes.empty());
    CHECK(readFile(mainExe) == oldExe);
    CHECK_FALSE(std::filesystem::exists(temp));
  }

  SUBCASE("every other failure: its whole text is drawn in the status box") {
    // The status box grows to each longer text; every glyph of it must reach the screen.
    struct Failure {
      const char* text;
      std::function<void(pelmora::UpdaterSettings&)> adjust;
    };
    const Failure failures[] = {
        {"失败-HTTP 网络出错或源文件不存在.",
         [&](pelmora::UpdaterSettings&) { missingOnGet = true; }},
        {"失败-无法写入临时文件.",
         [](pelmora::UpdaterSettings& s) {
           s.freeSpace = [](const std::filesystem::path&) {
             return std::optional<std::uintmax_t>(0);
           };
         }},
        {"失败-无法替换Pelmora.exe,请关闭Pelmora后重试.",
         [&](pelmora::UpdaterSettings& s) {
           // A folder under Pelmora.exe's name by the time the new file is put in place.
           s.onStep = [&](const char* step) {
             if (std::string(step) != "replace") return;
             std::error_code ignored;
             std::filesystem::remove(mainExe, ignored);
             std::filesystem::create_directory(mainExe, ignored);
           };
         }},
    };
    for (const Failure& failure : failures) {
      CAPTURE(std::string(failure.text));
      missingOnGet = false;
      std::error_code error;
      std::filesystem::remove(mainExe, error);
      REQUIRE(writeFile(mainExe, oldExe));
      const Driver d = runWindow(folder.path(), server, false, failure.adjust);
      CHECK_FALSE(d.timedOut);
      CHECK(d.finalStatus == failure.text);
      CHECK(d.finalMessage == failure.text);
      CHECK(d.finalInk.drawn > 0);
      CHECK(d.finalInk.missing == 0);
      CHECK(d.finalInk.extra == 0);
      CHECK_FALSE(std::filesystem::exists(temp));
    }
  }
}

// A build with an offer key, over plain HTTP: the offer the key signed lets the update in, and
// an answer of "nothing newer" without the key's signature is a failed check.
TEST_CASE("with an offer key: the signed offer's update goes in; a forged \"nothing newer\" fails") {
  const UpdateFiles files = prepareUpdate();
  const pelmora::testing::OfferKey key;
  REQUIRE(key.ok());
  constexpr std::int64_t kNow = 1797588000;  // 2026-12-18T10:00:00Z, this computer's clock
  constexpr std::int64_t kDay = 24 * 60 * 60;

  ChineseFolder folder;
  const auto mainExe = folder.path() / L"Pelmora.exe";
  REQUIRE(writeFile(mainExe, files.oldExe));
  std::string version;
  std::string offer;
  LoopServer server([&](const std::string& head) {
    if (head.find(std::string(" ") + pelmora::layout::kOfferPath + " ") != std::string::npos)
      return LoopServer::reply(head, "200 OK", offer);
    return LoopServer::reply(head, "200 OK", asksForExecutable(head) ? files.newExe : version);
  });
  const auto withKey = [&](pelmora::UpdaterSettings& s) {
    s.offerKey = key.publicKey();
    s.clock = [] { return kNow; };
  };

  SUBCASE("the offer names the new file: Pelmora.exe becomes it") {
    version = "1.0.0.0";
    offer = key.signedText(
        pelmora::testing::offerOf("1.0.0.0", files.newExe, kNow - kDay, kNow + 29 * kDay));
    const Driver d = runWindow(folder.path(), server, false, withKey);
    CHECK_FALSE(d.timedOut);
    CHECK(d.finalStatus == "完成");
    CHECK(readFile(mainExe) == files.newExe);
    const std::string log = readFile(folder.path() / L"PelmoraUpdate.log");
    INFO(log);
    CHECK(log.find("GET /pelmora/offer: HTTP/1.1 200 OK") != std::string::npos);
    CHECK(log.find("the file's SHA-256 is the offer's\n") != std::string::npos);
    CHECK(log.find("outcome: Pelmora.exe updated from 0.9.0.0 to 1.0.0.0\n") != std::string::npos);
  }
  SUBCASE("\"nothing newer\" with an unsigned offer: the check failed, nothing fetched") {
    version = "0.9.0.0";
    offer = pelmora::offerText(
        pelmora::testing::offerOf("0.9.0.0", files.oldExe, kNow - kDay, kNow + 29 * kDay));
    const Driver d = runWindow(folder.path(), server, false, withKey);
    CHECK_FALSE(d.timedOut);
    CHECK(d.boxes == std::vector<std::string>{"无法连接升级服务器或服务器资料有误，请稍后再试．",
                                              "在线升级未完成，是否现在运行Pelmora?"});
    CHECK(readFile(mainExe) == files.oldExe);
    for (const std::string& request : server.requests()) CHECK_FALSE(asksForExecutable(request));
    CHECK(readFile(folder.path() / L"PelmoraUpdate.log")
              .find("outcome: failed: offer query: the offer is not signed by this build's offer "
                    "key\n") != std::string::npos);
  }
}

// The administrator turned updating off (the registry's policy, in a key of the test's own under
// HKLM): the window asks nothing of the server, says so in its headline, its status and a box,
// and closes by itself.
TEST_CASE("updating turned off by the administrator's policy") {
  const UpdateFiles files = prepareUpdate();
  ChineseFolder folder;
  REQUIRE(writeFile(folder.path() / L"Pelmora.exe", files.oldExe));
  LoopServer server(offering(files.newExe));
  const std::wstring key =
      L"SOFTWARE\\Policies\\PelmoraTest\\window-" + std::to_wstring(::GetCurrentProcessId());
  HKEY policy = nullptr;
  REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &policy,
                            nullptr) == ERROR_SUCCESS);
  const DWORD off = 0;
  REQUIRE(::RegSetValueExW(policy, L"UpdatesEnabled", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&off), sizeof off) == ERROR_SUCCESS);
  ::RegCloseKey(policy);
  Driver d;
  d.closing = true;  // the driver only answers the boxes: the window closes by itself
  runWindowWith(d, folder.path(), server,
                [&](pelmora::UpdaterSettings& s) { s.policyLocation = pelmora::toUtf8(key); });
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
  CHECK_FALSE(d.timedOut);
  CHECK(server.connections() == 0);
  const std::string turnedOff = "在线升级已由系统管理员关闭．";
  CHECK(d.boxes == std::vector<std::string>{turnedOff, "在线升级未完成，是否现在运行Pelmora?"});
  REQUIRE(!d.headlines.empty());
  CHECK(d.headlines.front() == turnedOff + " | " + turnedOff);
  CHECK_FALSE(d.launched);
  CHECK(readFile(folder.path() / L"Pelmora.exe") == files.oldExe);
}

TEST_CASE("over HTTPS: a whole update from the pinned CA's server; another CA's server refused") {
  const auto fixtures = fixturesFolder();
  const UpdateFiles files = prepareUpdate();
  const std::string& oldExe = files.oldExe;
  struct Row {
    const char* name;
    const wchar_t* server;  // the certificate's name; its key is pki/NAME.key
    bool accepted;
  };
  const Row rows[] = {
      {"the pinned CA's server", L"tls-server", true},
      {"another CA's server", L"tls-rogue", false},
  };
  for (const Row& row : rows) {
    CAPTURE(std::string(row.name));
    ChineseFolder folder;
    const auto mainExe = folder.path() / L"Pelmora.exe";
    REQUIRE(writeFile(mainExe, oldExe));
    auto channels =
        pelmora::testing::tlsChannels(fixtures / (std::wstring(row.server) + L".pem"),
                                      fixtures / L"pki" / (std::wstring(row.server) + L".key"));
    REQUIRE(channels);
    LoopServer server(offering(files.newExe), std::move(channels));
    const Driver d = runWindow(folder.path(), server, false, [&](pelmora::UpdaterSettings& s) {
      s.host = "https://" + server.host();
      s.tlsCaPem = readFile(fixtures / L"tls-root.pem");
    });
    CHECK_FALSE(d.timedOut);
    if (row.accepted) {
      CHECK(d.finalStatus == "完成");
      CHECK(d.boxes == std::vector<std::string>{"在线升级完成，是否现在运行Pelmora?"});
      CHECK(readFile(mainExe) == files.newExe);
      // The check, the size probe and the download, all inside TLS.
      CHECK(server.requests().size() == 3);
    } else {
      CHECK(d.boxes == std::vector<std::string>{"无法连接升级服务器或服务器资料有误，请稍后再试．",
                                                "在线升级未完成，是否现在运行Pelmora?"});
      CHECK(readFile(mainExe) == oldExe);
      CHECK(server.requests().empty());  // nothing was asked of a server not trusted
    }
  }
}

TEST_CASE("through the proxy the Internet settings name: whole updates, and a bypassed server") {
  const auto fixtures = fixturesFolder();
  const UpdateFiles files = prepareUpdate();
  const std::string& oldExe = files.oldExe;
  const std::filesystem::path squid = squidFolder();
  const std::string squidPort = readFile(squid / L"port");
  REQUIRE(!squidPort.empty());
  const std::string proxy = "127.0.0.1:" + squidPort.substr(0, squidPort.find('\n'));
  struct Row {
    const char* name;
    bool https;
    std::string bypass;
    std::string logged;  // what squid's log shows of the run, with the server's port for @
  };
  const Row rows[] = {
      {"plain HTTP", false, "", "GET http://127.0.0.1:@/pelmora/pelmora.exe"},
      {"HTTPS in a tunnel", true, "", "CONNECT 127.0.0.1:@"},
      {"a bypassed server, straight", false, "<local>;127.0.0.*", ""},
  };
  for (const Row& row : rows) {
    CAPTURE(std::string(row.name));
    const InternetSettings settings(kDirect | kManualProxy, proxy, row.bypass, "");
    REQUIRE(settings.ok());
    ChineseFolder folder;
    const auto mainExe = folder.path() / L"Pelmora.exe";
    REQUIRE(writeFile(mainExe, oldExe));
    pelmora::testing::ChannelMaker channels;
    if (row.https) {
      channels = pelmora::testing::tlsChannels(fixtures / L"tls-server.pem",
                                               fixtures / L"pki" / L"tls-server.key");
      REQUIRE(channels);
    }
    LoopServer server(offering(files.newExe), std::move(channels));
    const std::string logBefore = readFile(squid / L"access.log");
    const Driver d = runWindow(folder.path(), server, false, [&](pelmora::UpdaterSettings& s) {
      if (row.https) {
        s.host = "https://" + server.host();
        s.tlsCaPem = readFile(fixtures / L"tls-root.pem");
      }
      s.proxy = pelmora::net::systemProxyFor;
    });
    CHECK_FALSE(d.timedOut);
    CHECK(d.finalStatus == "完成");
    CHECK(readFile(mainExe) == files.newExe);
    const std::string serverPort = std::to_string(server.port());
    if (row.logged.empty()) {
      const std::string log = readFile(squid / L"access.log").substr(logBefore.size());
      CAPTURE(log);
      CHECK(log.find("127.0.0.1:" + serverPort) == std::string::npos);
    } else {
      std::string logged = row.logged;
      logged.replace(logged.find('@'), 1, serverPort);
      // squid writes a tunnel's line once it has seen the tunnel close.
      std::string log;
      const auto until = std::chrono::steady_clock::now() + 10s;
      do {
        log = readFile(squid / L"access.log").substr(logBefore.size());
        if (log.find(logged) != std::string::npos) break;
        ::Sleep(50);
      } while (std::chrono::steady_clock::now() < until);
      CAPTURE(log);
      CHECK(log.find(logged) != std::string::npos);
    }
  }
}

TEST_CASE("a proxy that asks for the user's Windows login, which this system can't give") {
  const std::string oldExe = prepareUpdate().oldExe;
  // Every request is answered 407, as a company proxy answers one without credentials.
  LoopServer proxy([](const std::string&) {
    return std::string(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
        "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
  });
  const InternetSettings settings(kDirect | kManualProxy, proxy.host(), "", "");
  REQUIRE(settings.ok());
  ChineseFolder folder;
  const auto mainExe = folder.path() / L"Pelmora.exe";
  REQUIRE(writeFile(mainExe, oldExe));
  const Driver d = runWindow(folder.path(), proxy, false, [&](pelmora::UpdaterSettings& s) {
    s.host = "updates.example.com";
    s.proxy = pelmora::net::systemProxyFor;
  });
  CHECK_FALSE(d.timedOut);
  CHECK(d.boxes == std::vector<std::string>{"无法连接升级服务器或服务器资料有误，请稍后再试．",
                                            "在线升级未完成，是否现在运行Pelmora?"});
  CHECK(readFile(mainExe) == oldExe);
  // Wine has no NTLM without Samba's ntlm_auth: the first 407 is final, and nothing that
  // could stand for a password was sent.
  const auto requests = proxy.requests();
  REQUIRE(requests.size() == 1);
  CHECK(requests[0].find("Proxy-Authorization") == std::string::npos);
  CHECK(requests[0].rfind("GET http://updates.example.com/", 0) == 0);
}
