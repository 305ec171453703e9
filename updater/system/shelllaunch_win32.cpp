#include "system/shelllaunch_win32.h"

// shellapi.h first: it defines ShellExecute as a macro, which must rename the method of
// IShellDispatch2 in its declaration as in the call below.
#include <shellapi.h>

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <string>

#include "system/winhandle.h"

namespace pelmora {

namespace {

using Microsoft::WRL::ComPtr;

// COM on this thread for the object's life.
class ComApartment {
 public:
  ComApartment()
      : ok_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (ok_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// A VARIANT that clears what it holds.
struct Variant {
  VARIANT v;
  Variant() { ::VariantInit(&v); }
  explicit Variant(long number) : Variant() {
    v.vt = VT_I4;
    v.lVal = number;
  }
  explicit Variant(const std::wstring& text) : Variant() {
    v.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (v.bstrVal != nullptr) v.vt = VT_BSTR;
  }
  ~Variant() { ::VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// The desktop shell's Shell.Application object, reached through the desktop window's folder
// view; it lives in Explorer's process, so what it starts is started by Explorer.
ComPtr<IShellDispatch2> desktopShell() {
  ComPtr<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_PPV_ARGS(&windows))))
    return nullptr;
  Variant desktop(long{CSIDL_DESKTOP});
  Variant none;
  LONG window = 0;
  ComPtr<IDispatch> found;
  if (windows->FindWindowSW(&desktop.v, &none.v, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &found) !=
          S_OK ||
      !found)
    return nullptr;
  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folderView;
  ComPtr<IDispatch> application;
  ComPtr<IShellDispatch2> shell;
  if (FAILED(found.As(&services)) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser))) ||
      FAILED(browser->QueryActiveShellView(&view)) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background))) ||
      FAILED(background.As(&folderView)) || FAILED(folderView->get_Application(&application)) ||
      !application || FAILED(application.As(&shell)))
    return nullptr;
  return shell;
}

bool launchThroughDesktop(const std::filesystem::path& program) {
  const ComApartment com;
  if (!com.ok()) return false;
  const ComPtr<IShellDispatch2> shell = desktopShell();
  if (!shell) return false;
  const Variant file(program.wstring());
  if (file.v.vt != VT_BSTR) return false;
  Variant arguments;
  Variant folder(program.parent_path().wstring());
  Variant verb(std::wstring(L"open"));
  Variant show(long{SW_SHOWNORMAL});
  return SUCCEEDED(shell->ShellExecute(file.v.bstrVal, arguments.v, folder.v, verb.v, show.v));
}

}  // namespace

bool runsElevated() {
  // What can't be told counts as elevated: the desktop's shell is right either way.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  const WinHandle owner(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return !::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
         elevation.TokenIsElevated != 0;
}

bool launchAsDesktopUser(const std::filesystem::path& program, HWND owner) {
  // Elevated, ShellExecuteW would hand the administrator's token on to Pelmora.exe, which is
  // what this avoids: when the desktop's shell can't be reached nothing is started, and the
  // user starts Pelmora as usual.
  if (runsElevated()) return launchThroughDesktop(program);
  return reinterpret_cast<INT_PTR>(
             ::ShellExecuteW(owner, L"open", program.c_str(), nullptr, nullptr, SW_SHOW)) > 32;
}

}  // namespace pelmora
