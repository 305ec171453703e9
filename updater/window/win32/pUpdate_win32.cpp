#include "window/win32/pUpdate_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/multibyte_win32.h"
#include "system/newerwindows_win32.h"
#include "system/shelllaunch_win32.h"
#include "window/formdesign.h"
#include "window/win32/gdihandle_win32.h"

using pelmora::toUtf16;
using pelmora::toUtf8;

namespace form = pelmora::form;

namespace pelmora::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"TfrmUpdate";
constexpr wchar_t kPanelClass[] = L"TfrmUpdate.Panel";
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTimerInterval = 100;
constexpr UINT kNoMessage = WM_APP + 0x3fff;  // never posted nor sent
constexpr WORD kProgramIcon = 1;              // the executable's icon, for the window's frame
constexpr WORD kPictureIcon = 2;              // the same at the size of the window's picture
// Without WS_CLIPCHILDREN: the window paints the face behind the status group box, which
// paints only its frame and caption.
constexpr DWORD kWindowStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_DLGFRAME;
constexpr DWORD kWindowExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

// The full path of this executable, however long.
std::filesystem::path modulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// The dpi the window is drawn at. Windows 10 1607 on knows each window's (its screen's, the
// manifest being per-monitor aware); before it, the screen's logical dpi is the system's one,
// which a dpi-aware program gets on every screen.
UINT windowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  if (const auto getDpiForWindow =
          pelmora::win32::newerFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow"))
    return getDpiForWindow(window);
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi > 0 ? dpi : form::kDesignDpi);
}

// Grows a client rectangle to the window's frame at `dpi`. Without AdjustWindowRectExForDpi
// (before Windows 10 1607) the frame is the system's, at the dpi windowDpi() gave.
void adjustFrame(RECT& frame, UINT dpi) {
  using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  if (const auto adjustForDpi = pelmora::win32::newerFunction<AdjustWindowRectExForDpiFn>(
          L"user32.dll", "AdjustWindowRectExForDpi"))
    adjustForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi);
  else
    ::AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
}

int CALLBACK fontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool fontExists(const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  ::lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
  bool found = false;
  HDC screen = ::GetDC(nullptr);
  ::EnumFontFamiliesExW(screen, &wanted, fontFound, reinterpret_cast<LPARAM>(&found), 0);
  ::ReleaseDC(nullptr, screen);
  return found;
}

// 宋体 as designed; where it is missing, the Chinese face every current Windows has.
const std::wstring& songtiFace() {
  static const std::wstring face = [] {
    const std::wstring designed = toUtf16(form::fontDesign(form::Font::Songti).face);
    for (const std::wstring& candidate :
         {designed, std::wstring(L"SimSun"), std::wstring(L"Microsoft YaHei UI")})
      if (fontExists(candidate.c_str())) return candidate;
    return std::wstring(L"SimSun");  // the font mapper still picks a face for GB2312
  }();
  return face;
}

// The design's font at `dpi`; the Chinese ones ask for the GB2312 character set, so that the
// font mapper's choice has the glyphs.
HFONT makeFont(form::Font font, UINT dpi) {
  const form::FontDesign design = form::fontDesign(font);
  const bool chinese = font != form::Font::Window;
  const std::wstring face = chinese ? songtiFace() : toUtf16(design.face);
  return ::CreateFontW(-::MulDiv(design.pixelHeight, static_cast<int>(dpi), form::kDesignDpi), 0, 0,
                       0, design.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       chinese ? GB2312_CHARSET : DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       face.c_str());
}

std::wstring windowText(HWND window) {
  const int n = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), n + 1)));
  return text;
}

// The size of `control`'s text in `font`.
SIZE textExtent(HWND control, HFONT font) {
  const std::wstring text = windowText(control);
  HDC dc = ::GetDC(control);
  HGDIOBJ old = ::SelectObject(dc, font);
  SIZE size{};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, old);
  ::ReleaseDC(control, dc);
  return size;
}

// The identifier of a designed control's window.
TfrmUpdate::Control controlId(form::Control control) {
  return static_cast<TfrmUpdate::Control>(TfrmUpdate::kPanel1 + static_cast<int>(control));
}
static_assert(TfrmUpdate::kStringGrid ==
              TfrmUpdate::kPanel1 + static_cast<int>(form::Control::StringGrid));

// The white strip at the top, with the program's name, the headline and the icon on it.
LRESULT CALLBACK PanelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CTLCOLORSTATIC) {
    ::SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
    ::SetTextColor(reinterpret_cast<HDC>(wParam), ::GetSysColor(COLOR_WINDOWTEXT));
    return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
  }
  if (message == WM_DRAWITEM) {
    // The picture, its icon (kept with the control) drawn at its own size: its soft edge
    // blends into the strip, where a static control that scaled it would cut it.
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    ::FillRect(item->hDC, &item->rcItem, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    auto* icon = reinterpret_cast<HICON>(::GetWindowLongPtrW(item->hwndItem, GWLP_USERDATA));
    if (icon != nullptr)
      ::DrawIconEx(item->hDC, item->rcItem.left, item->rcItem.top, icon, 0, 0, 0, nullptr,
                   DI_NORMAL);
    return TRUE;
  }
  return ::DefWindowProcW(panel, message, wParam, lParam);
}

// The grid draws its own lines, in the system's shadow colour: the list view's grid lines are
// the faint face colour (nearly white on white), and it draws them down the rest of the list,
// where a grid of so many rows has none. A line runs along the bottom of each row and down the
// right of each column, as far as the rows go.
LRESULT gridCustomDraw(const NMLVCUSTOMDRAW& draw) {
  if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYPOSTPAINT;
  if (draw.nmcd.dwDrawStage != CDDS_POSTPAINT) return CDRF_DODEFAULT;
  const HWND grid = draw.nmcd.hdr.hwndFrom;
  const int rows = ListView_GetItemCount(grid);
  RECT first{}, last{};
  if (rows == 0 || !ListView_GetItemRect(grid, 0, &first, LVIR_BOUNDS) ||
      !ListView_GetItemRect(grid, rows - 1, &last, LVIR_BOUNDS))
    return CDRF_DODEFAULT;
  const pelmora::UniqueBrush line(::CreateSolidBrush(::GetSysColor(COLOR_BTNSHADOW)));
  for (int row = 0; row < rows; ++row) {
    RECT r{};
    if (!ListView_GetItemRect(grid, row, &r, LVIR_BOUNDS)) continue;
    const RECT bottom{r.left, r.bottom - 1, r.right, r.bottom};
    ::FillRect(draw.nmcd.hdc, &bottom, line.get());
  }
  const HWND header = ListView_GetHeader(grid);
  const int columns = Header_GetItemCount(header);
  for (int column = 0; column < columns; ++column) {
    RECT r{};
    if (!ListView_GetSubItemRect(grid, 0, column, LVIR_BOUNDS, &r)) continue;
    // The first column's rectangle is the whole row's; its right edge is the column's width.
    const int right = first.left + ListView_GetColumnWidth(grid, 0);
    const int x = column == 0 ? right : static_cast<int>(r.right);
    const RECT edge{x - 1, first.top, x, last.bottom};
    ::FillRect(draw.nmcd.hdc, &edge, line.get());
  }
  return CDRF_DODEFAULT;
}

// The grid's fixed row: as high as the other rows (the header asks for a line of its font and a
// margin), and nothing right of its last column, where the list view's header would show an
// empty section of its own. `height` is the height in pixels, 0 for the header's own.
LRESULT CALLBACK HeaderProc(HWND header, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                            DWORD_PTR height) {
  switch (message) {
    case HDM_LAYOUT: {
      const LRESULT laid = ::DefSubclassProc(header, message, wParam, lParam);
      auto* layout = reinterpret_cast<HDLAYOUT*>(lParam);
      if (laid && height > 0) {
        layout->pwpos->cy = static_cast<int>(height);
        layout->prc->top = layout->pwpos->y + static_cast<int>(height);
      }
      return laid;
    }
    case WM_PAINT: {
      const LRESULT painted = ::DefSubclassProc(header, message, wParam, lParam);
      const int count = Header_GetItemCount(header);
      RECT lastItem{}, rest{};
      if (count > 0 && Header_GetItemRect(header, count - 1, &lastItem)) {
        ::GetClientRect(header, &rest);
        rest.left = lastItem.right;
        if (rest.left < rest.right) {
          const HWND grid = ::GetParent(header);
          const pelmora::UniqueBrush ground(::CreateSolidBrush(ListView_GetBkColor(grid)));
          HDC dc = ::GetDC(header);
          ::FillRect(dc, &rest, ground.get());
          ::ReleaseDC(header, dc);
        }
      }
      return painted;
    }
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(header, HeaderProc, id);
      break;
  }
  return ::DefSubclassProc(header, message, wParam, lParam);
}
constexpr UINT_PTR kHeaderSubclass = 1;

// Both classes; registering again (a second window in one process) fails harmlessly.
void registerClasses(HINSTANCE instance, WNDPROC windowProc) {
  WNDCLASSEXW window{};
  window.cbSize = sizeof window;
  window.lpfnWndProc = windowProc;
  window.hInstance = instance;
  window.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kProgramIcon));
  window.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window.lpszClassName = kWindowClass;
  ::RegisterClassExW(&window);

  WNDCLASSEXW panel{};
  panel.cbSize = sizeof panel;
  panel.lpfnWndProc = PanelProc;
  panel.hInstance = instance;
  panel.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  panel.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  panel.lpszClassName = kPanelClass;
  ::RegisterClassExW(&panel);
}

}  // namespace

std::wstring applicationTitleOf(const std::filesystem::path& executable) {
  std::wstring name = executable.stem().wstring();
  if (name.size() > 1) ::CharLowerBuffW(name.data() + 1, static_cast<DWORD>(name.size() - 1));
  return name;
}

// The run's view of this window's controls.
class TfrmUpdate::View : public pelmora::UpdateView {
 public:
  explicit View(TfrmUpdate& window) : w(window) {}

  void setTitle(const std::string& text, bool now) override { setLabel(w.Title, text, now); }
  void setMsgCaption(const std::string& text, bool now) override {
    ::SetWindowTextW(w.MsgCaption, toUtf16(text).c_str());
    fitMsgCaption(now);
  }
  void setCell(int column, int row, const std::string& text) override {
    std::wstring wide = toUtf16(text);
    if (row == 0) {
      LVCOLUMNW c{};
      c.mask = LVCF_TEXT;
      c.pszText = wide.data();
      ListView_SetColumn(w.StringGrid, column, &c);
    } else {
      ListView_SetItemText(w.StringGrid, row - 1, column, wide.data());
    }
  }
  void repaintGrid() override {
    ::InvalidateRect(w.StringGrid, nullptr, TRUE);
    ::UpdateWindow(w.StringGrid);
    showPainted();
  }
  void setProgressRange(int minimum, int maximum) override {
    ::SendMessageW(w.ProgressBar, PBM_SETRANGE32, static_cast<WPARAM>(minimum), maximum);
  }
  void setProgressPosition(int position) override {
    ::SendMessageW(w.ProgressBar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  void hideProgress() override { ::ShowWindow(w.ProgressBar, SW_HIDE); }
  void setCancelCaption(const std::string& text) override {
    ::SetWindowTextW(w.Cancel, toUtf16(text).c_str());
  }
  Answer messageBox(const std::string& text, const std::string& caption, Icon icon,
                    Buttons buttons) override {
    UINT flags = buttons == Buttons::YesNo ? MB_YESNO : MB_OK;
    switch (icon) {
      case Icon::Information:
        flags |= MB_ICONINFORMATION;
        break;
      case Icon::Warning:
        flags |= MB_ICONWARNING;
        break;
      case Icon::Question:
        flags |= MB_ICONQUESTION;
        break;
      case Icon::Error:
        flags |= MB_ICONERROR;
        break;
    }
    switch (::MessageBoxW(w.FHandle, toUtf16(text).c_str(), toUtf16(caption).c_str(), flags)) {
      case IDYES:
        return Answer::Yes;
      case IDNO:
        return Answer::No;
      default:
        return Answer::Ok;
    }
  }
  void close() override {
    if (w.FHandle != nullptr) ::SendMessageW(w.FHandle, WM_CLOSE, 0, 0);
  }
  void pump() override {
    // The anti-freeze: every waiting message, keyboard navigation included. A quit request
    // belongs to the outer loop: it is put back for it.
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      if (!w.preTranslate(msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
  }
  void launch(const std::filesystem::path& program) override {
    pelmora::launchAsDesktopUser(program, w.FHandle);
  }
  std::string applicationTitle() const override { return toUtf8(applicationTitleOf(modulePath())); }
  std::string decimalPoint() const override {
    wchar_t point[8] = {};
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, point, 8) <= 0) return ".";
    return toUtf8(point);
  }

  // The status message sizes itself to its text, as designed. The window paints the face under
  // the label (it doesn't clip its children), so the place the label left or took is painted
  // again as a whole, the window before the label: painted apart, the window's later erase
  // would wipe glyphs that the label had already drawn. `now` paints it before returning.
  void fitMsgCaption(bool now = false) {
    const SIZE size = textExtent(w.MsgCaption, w.FSongti.get());
    RECT before{};
    ::GetWindowRect(w.MsgCaption, &before);
    ::MapWindowPoints(nullptr, w.FHandle, reinterpret_cast<POINT*>(&before), 2);
    ::SetWindowPos(w.MsgCaption, nullptr, 0, 0, size.cx,
                   std::max<LONG>(size.cy, before.bottom - before.top),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT after{};
    ::GetWindowRect(w.MsgCaption, &after);
    ::MapWindowPoints(nullptr, w.FHandle, reinterpret_cast<POINT*>(&after), 2);
    RECT both{};
    ::UnionRect(&both, &before, &after);
    ::RedrawWindow(w.FHandle, &both, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | (now ? RDW_UPDATENOW : 0u));
    if (now) showPainted();
  }

  // What was just painted reaches the screen before the run goes on to a step that doesn't
  // pump (a short flush, the signature check): Wine hands a window's paint to the X server
  // only once the thread looks for a message and finds none. The range asked for holds no
  // message, so nothing is taken from the queue.
  void showPainted() const {
    MSG msg;
    ::PeekMessageW(&msg, w.FHandle, kNoMessage, kNoMessage, PM_NOREMOVE);
  }

 private:
  static void setLabel(HWND label, const std::string& text, bool now) {
    ::SetWindowTextW(label, toUtf16(text).c_str());
    if (now) ::UpdateWindow(label);
  }

  TfrmUpdate& w;
};

TfrmUpdate::TfrmUpdate(pelmora::UpdaterSettings settings) : FView(std::make_unique<View>(*this)) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  registerClasses(instance, WindowProc);

  std::filesystem::path appDir = settings.appDir;
  if (appDir.empty()) appDir = modulePath().parent_path();
  FRun = std::make_unique<pelmora::UpdateRun>(std::move(settings), *FView, appDir);

  ::CreateWindowExW(kWindowExStyle, kWindowClass, toUtf16(text::kCaption).c_str(), kWindowStyle,
                    CW_USEDEFAULT, CW_USEDEFAULT, form::kClientWidth, form::kClientHeight, nullptr,
                    nullptr, instance, this);
  if (FHandle == nullptr) throw std::runtime_error("CreateWindowExW");
  createControls();
  FDpi = windowDpi(FHandle);
  applyLayout(FDpi);

  // Centred on the work area of the screen it starts on.
  RECT frame{};
  ::GetWindowRect(FHandle, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(FHandle, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  ::SetWindowPos(FHandle, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  FormCreate();
  ::SetTimer(FHandle, kTimerId, kTimerInterval, nullptr);
}

TfrmUpdate::~TfrmUpdate() {
  // The controls go first: they draw with the fonts, the icon and the image list, which the
  // members then free.
  if (FHandle != nullptr) ::DestroyWindow(FHandle);
}

void TfrmUpdate::createControls() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  auto make = [&](form::Control control, DWORD exStyle, const wchar_t* cls, DWORD style) {
    const form::ControlDesign& design = form::design(control);
    // The status box's contents are its siblings, drawn over it: a group box paints only its
    // frame, and as a parent it would swallow their notifications.
    HWND parent = design.parent == form::Control::Panel1 ? Panel1 : FHandle;
    return ::CreateWindowExW(exStyle, cls, toUtf16(design.text).c_str(),
                             WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId(control))),
                             instance, nullptr);
  };
  Panel1 = make(form::Control::Panel1, WS_EX_CONTROLPARENT, kPanelClass, WS_CLIPCHILDREN);
  Image1 = make(form::Control::Image1, 0, L"STATIC", SS_OWNERDRAW);
  Label1 = make(form::Control::Label1, 0, L"STATIC", SS_LEFT | SS_NOPREFIX);
  Title = make(form::Control::Title, 0, L"STATIC", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
  GroupBox1 = make(form::Control::GroupBox1, 0, L"BUTTON", BS_GROUPBOX);
  MsgCaption = make(form::Control::MsgCaption, 0, L"STATIC", SS_LEFT | SS_NOPREFIX);
  ProgressBar = make(form::Control::ProgressBar, 0, PROGRESS_CLASSW, PBS_SMOOTH);
  Cancel = make(form::Control::Cancel, 0, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP);
  StringGrid =
      make(form::Control::StringGrid, WS_EX_CLIENTEDGE, WC_LISTVIEWW,
           LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | LVS_SHAREIMAGELISTS | WS_TABSTOP);
  // Below the status box in the z-order, so that the box's frame doesn't paint over them.
  ::SetWindowPos(GroupBox1, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  ::SendMessageW(ProgressBar, PBM_SETRANGE32, form::kProgressMinimum, form::kProgressMaximum);
  ::SendMessageW(ProgressBar, PBM_SETPOS, form::kProgressPosition, 0);

  // Whole-row selection (several rows as a range), a tooltip with a cell's whole text where the
  // column cuts it off; the lines are drawn with the rows (gridCustomDraw). The columns get
  // their widths with the layout.
  ListView_SetExtendedListViewStyle(StringGrid,
                                    LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP | LVS_EX_INFOTIP);
  ::SetWindowSubclass(ListView_GetHeader(StringGrid), HeaderProc, kHeaderSubclass, 0);
  for (int column = 0; column < static_cast<int>(form::kGridColumnWidths.size()); ++column) {
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_SUBITEM;
    c.pszText = const_cast<wchar_t*>(L"");
    c.iSubItem = column;
    ListView_InsertColumn(StringGrid, column, &c);
  }
  for (int row = 0; row < form::kGridRows - 1; ++row) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(L"");
    ListView_InsertItem(StringGrid, &item);
  }
  // The status row is the current one, unselected: the grid marks it while it has the focus,
  // as a grid shows where the keys will act.
  ListView_SetItemState(StringGrid, 0, LVIS_FOCUSED, LVIS_FOCUSED);
}

HFONT TfrmUpdate::font(form::Font font) const {
  switch (font) {
    case form::Font::Window:
      return FFont.get();
    case form::Font::Songti:
      return FSongti.get();
    case form::Font::SongtiBold:
      return FSongtiBold.get();
  }
  return FFont.get();
}

// Places every control as designed at 96 dpi, scaled to `dpi`, with fonts of that size.
void TfrmUpdate::applyLayout(UINT dpi) {
  auto px = [dpi](int v) { return ::MulDiv(v, static_cast<int>(dpi), form::kDesignDpi); };
  // The fonts of the last layout go once the controls have the new ones.
  const pelmora::UniqueFont previousFonts[] = {std::move(FFont), std::move(FSongti),
                                               std::move(FSongtiBold)};
  FFont.reset(makeFont(form::Font::Window, dpi));
  FSongti.reset(makeFont(form::Font::Songti, dpi));
  FSongtiBold.reset(makeFont(form::Font::SongtiBold, dpi));

  RECT frame{0, 0, px(form::kClientWidth), px(form::kClientHeight)};
  adjustFrame(frame, dpi);
  ::SetWindowPos(FHandle, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // The grid's fixed row as high as its other rows: its header is laid out again when the
  // grid's font and size change, just below.
  ::SetWindowSubclass(ListView_GetHeader(StringGrid), HeaderProc, kHeaderSubclass,
                      static_cast<DWORD_PTR>(px(form::kGridRowHeight)));
  for (const form::ControlDesign& design : form::kControls) {
    HWND control = this->control(controlId(design.control));
    HFONT controlFont = font(design.font);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(controlFont), TRUE);
    // The status box's contents stand on the window, over the box.
    const form::Rect r =
        design.parent == form::Control::Panel1 ? design.rect : form::inWindow(design.control);
    int width = px(r.width), height = px(r.height);
    // A label is at least its font's line high (and as designed, wide enough for its text),
    // so a larger substitute for 宋体 never clips its glyphs.
    if (design.sizing != form::Sizing::Fixed) {
      const SIZE text = textExtent(control, controlFont);
      height = std::max<int>(height, text.cy);
      if (design.sizing == form::Sizing::AtLeastText) width = std::max<int>(width, text.cx);
    }
    ::SetWindowPos(control, nullptr, px(r.left), px(r.top), width, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
  FView->fitMsgCaption();

  // The picture at the size of its place, drawn for that size (WM_DRAWITEM).
  const form::Rect picture = form::design(form::Control::Image1).rect;
  const pelmora::UniqueIcon previousIcon = std::move(FIcon);
  FIcon.reset(static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPictureIcon), IMAGE_ICON,
                   px(picture.width), px(picture.height), LR_DEFAULTCOLOR)));
  ::SetWindowLongPtrW(Image1, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FIcon.get()));
  ::InvalidateRect(Image1, nullptr, TRUE);

  // Rows as high as designed. A list view takes its row height from its small image list and
  // adds a margin of its own, which its first row shows; the image list makes up for it.
  const int rowHeight = px(form::kGridRowHeight);
  int imageHeight = rowHeight;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The grid shares its image lists (LVS_SHAREIMAGELISTS): the one it had goes once it has
    // the new one.
    pelmora::UniqueImageList rows(ImageList_Create(1, imageHeight, ILC_COLOR, 1, 0));
    ListView_SetImageList(StringGrid, rows.get(), LVSIL_SMALL);
    FRowHeight = std::move(rows);
    RECT row{};
    ListView_GetItemRect(StringGrid, 0, &row, LVIR_BOUNDS);
    const int height = static_cast<int>(row.bottom - row.top);
    const int margin = height - imageHeight;
    if (height == rowHeight || margin <= 0 || rowHeight - margin < 1) break;
    imageHeight = rowHeight - margin;
  }
  for (int column = 0; column < static_cast<int>(form::kGridColumnWidths.size()); ++column)
    ListView_SetColumnWidth(StringGrid, column,
                            px(form::kGridColumnWidths[static_cast<std::size_t>(column)]));
  FDpi = dpi;
}

HWND TfrmUpdate::control(Control id) const {
  switch (id) {
    case kPanel1:
      return Panel1;
    case kImage1:
      return Image1;
    case kLabel1:
      return Label1;
    case kTitle:
      return Title;
    case kGroupBox1:
      return GroupBox1;
    case kMsgCaption:
      return MsgCaption;
    case kProgressBar:
      return ProgressBar;
    case kCancel:
      return Cancel;
    case kStringGrid:
      return StringGrid;
  }
  return nullptr;
}

bool TfrmUpdate::preTranslate(MSG& msg) const {
  if (FHandle == nullptr || !::IsDialogMessageW(FHandle, &msg)) return false;
  // Moving the focus on to the grid, the dialog manager takes the default look from the
  // button; in a dialog it gives it back, since Return still presses that button.
  if (FHandle != nullptr &&
      (::GetWindowLongW(Cancel, GWL_STYLE) & BS_TYPEMASK) != BS_DEFPUSHBUTTON)
    ::SendMessageW(Cancel, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  return true;
}

void TfrmUpdate::show() {
  ::ShowWindow(FHandle, SW_SHOW);
  ::UpdateWindow(FHandle);
  ::SetFocus(Cancel);
}

std::string TfrmUpdate::GetBuildInfo() const { return FRun->GetBuildInfo(); }

void TfrmUpdate::FormCreate() { FRun->FormCreate(); }

void TfrmUpdate::TimerTimer() {
  ::KillTimer(FHandle, kTimerId);
  FRun->TimerTimer();
}

void TfrmUpdate::CancelClick() { FView->close(); }

void TfrmUpdate::FormCloseQuery() {
  if (!FRun->FormCloseQuery()) return;
  ::KillTimer(FHandle, kTimerId);  // closed before the first tick: the run never starts
  // Gone from the screen at once: hiding a window can wait on the window system (Wine waits up
  // to 2 s for a window manager to confirm it), and the user, seeing it still there, clicks
  // again. An empty region shows nothing of it meanwhile.
  ::SetWindowRgn(FHandle, ::CreateRectRgn(0, 0, 0, 0), TRUE);
  ::DestroyWindow(FHandle);
}

LRESULT CALLBACK TfrmUpdate::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TfrmUpdate*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->FHandle = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfrmUpdate*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  // Nothing may unwind through the system's frames.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  try {
    return self->handleMessage(window, message, wParam, lParam);
  } catch (const std::exception& e) {
    ::MessageBoxW(window, toUtf16(e.what()).c_str(), applicationTitleOf(modulePath()).c_str(),
                  MB_ICONERROR | MB_OK);
  } catch (...) {
    ::MessageBoxW(window, L"", applicationTitleOf(modulePath()).c_str(), MB_ICONERROR | MB_OK);
  }
  return 0;
}

LRESULT TfrmUpdate::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam == kTimerId) TimerTimer();
      return 0;
    case WM_COMMAND:
      // Return presses the default button (the dialog manager asks DM_GETDEFID for it);
      // Escape means what the close box means.
      if (LOWORD(wParam) == kCancel && HIWORD(wParam) == BN_CLICKED) CancelClick();
      if (LOWORD(wParam) == IDCANCEL && lParam == 0) ::SendMessageW(window, WM_CLOSE, 0, 0);
      return 0;
    case DM_GETDEFID:  // also keeps the button's default look while the grid has the focus
      return MAKELRESULT(kCancel, DC_HASDEFID);
    case WM_CLOSE:
      FormCloseQuery();
      return 0;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header->idFrom == kStringGrid && header->code == NM_CUSTOMDRAW)
        return gridCustomDraw(*reinterpret_cast<NMLVCUSTOMDRAW*>(lParam));
      if (header->idFrom == kStringGrid && header->code == LVN_GETINFOTIPW) {
        // The tooltip of a row is its status in full: a failure's advice is at its end.
        auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(lParam);
        ListView_GetItemText(StringGrid, tip->iItem, 1, tip->pszText, tip->cchTextMax);
        return 0;
      }
      break;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      applyLayout(HIWORD(wParam));
      return 0;
    }
    case WM_DESTROY:
      FHandle = nullptr;
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace pelmora::win32
