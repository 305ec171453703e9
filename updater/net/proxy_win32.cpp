// The user's proxy as WinHTTP reads it (the Internet settings, their auto-config script or
// WPAD), or the machine's as SYSTEM (WinHTTP's own setting or WPAD), and the proxy's Negotiate or NTLM through SSPI with the logged-on user's own
// credentials: no identity is named, so no password is ever asked for or held.
#include <windows.h>

#include <winhttp.h>
#define SECURITY_WIN32
#include <security.h>

#include <atomic>
#include <vector>

#include "base/multibyte_win32.h"
#include "base/uniquehandle.h"
#include "net/proxy.h"
#include "net/proxyauth.h"
#include "net/proxylist.h"
#include "net/proxyparse.h"

namespace pelmora::net {

namespace {

// The strings WinHTTP allocates for its caller.
struct GlobalTextTraits : NullHandleTraits<LPWSTR> {
  static void close(LPWSTR text) noexcept { ::GlobalFree(text); }
};
using GlobalText = UniqueHandle<GlobalTextTraits>;

struct WinHttpTraits : NullHandleTraits<HINTERNET> {
  static void close(HINTERNET handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using WinHttpHandle = UniqueHandle<WinHttpTraits>;

std::string utf8(const GlobalText& text) { return text ? toUtf8(text.get()) : std::string(); }

std::string_view schemeOf(const RequestTarget& target) { return target.https ? "https" : "http"; }

// A script or a WPAD search that gets no answer gives up when the run stops waiting for it.
constexpr int kAutoProxyTimeoutMs = static_cast<int>(kProxyLookupLimit.count());

// The route that WinHTTP's automatic search gives `url`: with the script at `configUrl`, or
// found by WPAD when that is empty. Nothing when the search fails.
std::optional<ProxyRoute> automaticRoute(const std::wstring& url, const RequestTarget& target,
                                         const std::wstring& configUrl) {
  const WinHttpHandle session(::WinHttpOpen(L"Pelmora", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  ::WinHttpSetTimeouts(session.get(), kAutoProxyTimeoutMs, kAutoProxyTimeoutMs, kAutoProxyTimeoutMs,
                       kAutoProxyTimeoutMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (configUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = configUrl.c_str();
  }
  // The script is fetched without the user's logon first: whoever answers WPAD on the network
  // would otherwise be handed the user's NetNTLM response. Only a script server that asks who
  // the user is (a company's, behind its own login) gets it, on a second try.
  WINHTTP_PROXY_INFO info{};
  options.fAutoLogonIfChallenged = FALSE;
  BOOL found = ::WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info);
  if (!found && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    info = {};
    found = ::WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info);
  }
  const GlobalText list(info.lpszProxy), bypass(info.lpszProxyBypass);
  if (!found) return std::nullopt;
  ProxyRoute route;
  route.source = configUrl.empty() ? "auto-detection"
                                   : "auto-config " + scriptAddressForLog(toUtf8(configUrl));
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !bypassesProxy(utf8(bypass), target))
    route.proxy = proxyFromList(utf8(list), schemeOf(target));
  return route;
}

ProxyRoute readSettings(std::string_view url, const RequestTarget& target) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {};
  const GlobalText configUrl(settings.lpszAutoConfigUrl), list(settings.lpszProxy),
      bypass(settings.lpszProxyBypass);
  // As WinHTTP's own clients do: auto-detection first, then the script, then the manual proxy,
  // each when the one before found nothing.
  const std::wstring wideUrl = toUtf16(url);
  if (settings.fAutoDetect)
    if (auto route = automaticRoute(wideUrl, target, {})) return *route;
  if (configUrl)
    if (auto route = automaticRoute(wideUrl, target, configUrl.get())) return *route;
  ProxyRoute route;
  if (list) {
    route.source = "Internet settings";
    if (!bypassesProxy(utf8(bypass), target))
      route.proxy = proxyFromList(utf8(list), schemeOf(target));
  } else if (configUrl) {
    // Direct, because the script couldn't be had or run: the log says which.
    route.source = "auto-config " + scriptAddressForLog(utf8(configUrl));
  } else if (settings.fAutoDetect) {
    route.source = "auto-detection";
  }
  return route;
}

// SYSTEM has no Internet settings of its own (its profile's are nobody's): an administrator sets
// a machine's proxy for services with `netsh winhttp set proxy`, which WinHTTP keeps for the
// whole machine. That setting is the administrator's word, so it goes first; without one,
// auto-detection. The log says which of them decided.
ProxyRoute readMachineSetting(std::string_view url, const RequestTarget& target) {
  WINHTTP_PROXY_INFO info{};
  if (::WinHttpGetDefaultProxyConfiguration(&info)) {
    const GlobalText list(info.lpszProxy), bypass(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && list) {
      ProxyRoute route;
      route.source = "WinHTTP machine setting, as SYSTEM";
      if (!bypassesProxy(utf8(bypass), target))
        route.proxy = proxyFromList(utf8(list), schemeOf(target));
      return route;
    }
  }
  if (auto route = automaticRoute(toUtf16(url), target, {})) {
    route->source += ", as SYSTEM";
    return *route;
  }
  return {.proxy = {},
          .source = "no WinHTTP machine setting and nothing auto-detected, as SYSTEM"};
}

// -1: the token decides; else what a test set.
std::atomic<int> systemForTests{-1};

// The process runs as LocalSystem (S-1-5-18), as a scheduled task set to run as SYSTEM does.
bool runningAsSystem() {
  if (const int forced = systemForTests.load(); forced >= 0) return forced == 1;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // TOKEN_USER's SID points into the same buffer, which is kept aligned for it.
  std::vector<DWORD_PTR> user((size + sizeof(DWORD_PTR) - 1) / sizeof(DWORD_PTR) + 1);
  bool isSystem = false;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, user.data(),
                                         static_cast<DWORD>(user.size() * sizeof(DWORD_PTR)),
                                         &size)) {
    SID localSystem{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
    isSystem = ::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &localSystem) != 0;
  }
  ::CloseHandle(token);
  return isSystem;
}

// One SSPI context for a scheme, on the credentials of the user who runs the program.
class SspiContext : public SecurityContext {
 public:
  SspiContext(std::string_view scheme, std::string_view proxyHost)
      : target_(L"HTTP/" + toUtf16(proxyHost)) {
    std::wstring package = toUtf16(scheme);
    TimeStamp expiry{};
    haveCredentials_ =
        ::AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                    nullptr, nullptr, &credentials_, &expiry) == SEC_E_OK;
  }
  ~SspiContext() override {
    if (haveContext_) ::DeleteSecurityContext(&context_);
    if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
  }
  SspiContext(const SspiContext&) = delete;
  SspiContext& operator=(const SspiContext&) = delete;

  bool ok() const { return haveCredentials_; }

  std::optional<std::string> step(std::string_view input) override {
    if (!haveCredentials_ || input.size() > kMaxAuthToken) return std::nullopt;
    std::string inputCopy(input);
    SecBuffer in{static_cast<unsigned long>(inputCopy.size()), SECBUFFER_TOKEN, inputCopy.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    unsigned long attributes = 0;
    TimeStamp expiry{};
    SECURITY_STATUS status = ::InitializeSecurityContextW(
        &credentials_, haveContext_ ? &context_ : nullptr, target_.data(),
        ISC_REQ_CONNECTION | ISC_REQ_ALLOCATE_MEMORY, 0, SECURITY_NATIVE_DREP,
        haveContext_ ? &inDesc : nullptr, 0, &context_, &outDesc, &attributes, &expiry);
    // The output buffer is the package's, whatever the status.
    struct ContextBuffer {
      void* data;
      ~ContextBuffer() {
        if (data != nullptr) ::FreeContextBuffer(data);
      }
    } owned{out.pvBuffer};
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_NEEDED ||
        status == SEC_I_COMPLETE_AND_CONTINUE)
      haveContext_ = true;
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE)
      status =
          ::CompleteAuthToken(&context_, &outDesc) == SEC_E_OK ? SEC_E_OK : SEC_E_INTERNAL_ERROR;
    if ((status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) || out.pvBuffer == nullptr ||
        out.cbBuffer == 0)
      return std::nullopt;
    return std::string(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
  }

 private:
  std::wstring target_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
};

}  // namespace

// Read afresh each time: WinHTTP keeps its own cache of what WPAD and scripts found.
ProxyRoute systemProxyFor(std::string_view url) {
  const auto target = parseRequestUrl(url);
  if (!target) return {};
  return runningAsSystem() ? readMachineSetting(url, *target) : readSettings(url, *target);
}

void setRunningAsSystemForTests(std::optional<bool> system) {
  systemForTests = system ? (*system ? 1 : 0) : -1;
}

std::unique_ptr<ProxyAuthenticator> systemProxyAuthenticator(std::string_view proxyHost) {
  return std::make_unique<TokenAuthenticator>(
      [host = std::string(proxyHost)](std::string_view scheme) -> std::unique_ptr<SecurityContext> {
        auto context = std::make_unique<SspiContext>(scheme, host);
        if (!context->ok()) return nullptr;
        return context;
      });
}

}  // namespace pelmora::net
