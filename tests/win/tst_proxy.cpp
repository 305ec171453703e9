// The user's proxy settings as the program reads them through WinHTTP: the prefix's Internet
// settings are set (internetsettings.h), read back for a URL, and restored after each case;
// and the logged-on user's Negotiate and NTLM, which Wine can't give without Samba's ntlm_auth.
#include <doctest/doctest.h>

#include <windows.h>

#include <winhttp.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "internetsettings.h"
#include "loopserver.h"
#include "net/proxy.h"
#include "net/proxyauth.h"

using namespace pelmora::testing;

namespace {

// WinHTTP's machine-wide proxy as `netsh winhttp set proxy` sets it (the proxy list, or none),
// through WinHTTP itself; the registry value it keeps comes back as it was after.
class MachineProxySetting {
 public:
  MachineProxySetting(const std::wstring& proxy, const std::wstring& bypass) {
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                          nullptr, &key_, nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_->data()),
                         &size);
    }
    std::wstring list = proxy, bypassList = bypass;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.empty() ? nullptr : list.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypassList.data();
    written_ = ::WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
  }
  ~MachineProxySetting() {
    if (key_ == nullptr) return;
    if (saved_)
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(saved_->data()),
                       static_cast<DWORD>(saved_->size()));
    else
      ::RegDeleteValueW(key_, kValue);
    ::RegCloseKey(key_);
  }
  MachineProxySetting(const MachineProxySetting&) = delete;
  MachineProxySetting& operator=(const MachineProxySetting&) = delete;

  bool ok() const { return written_; }

 private:
  static constexpr wchar_t kKey[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr wchar_t kValue[] = L"WinHttpSettings";
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
  bool written_ = false;
};

}  // namespace

TEST_CASE("the route for a URL, from the user's Internet settings") {
  // An auto-config script on a loopback server, which answers any other path with 404.
  LoopServer scripts([](const std::string& head) {
    const std::string script =
        head.find(" /proxy.pac ") != std::string::npos
            ? "function FindProxyForURL(url, host) {\n"
              "  if (shExpMatch(host, \"*.example.org\")) return \"DIRECT\";\n"
              "  return \"PROXY 127.0.0.1:8118; DIRECT\";\n}\n"
            : "";
    return LoopServer::reply(head, script.empty() ? "404 Not Found" : "200 OK", script);
  });
  REQUIRE(scripts.port() != 0);
  const std::string pac = "http://" + scripts.host() + "/proxy.pac";
  const std::string missingPac = "http://" + scripts.host() + "/missing.pac";
  const std::string scriptServer = "http://" + scripts.host();  // the route names no path

  struct Row {
    const char* name;
    std::uint32_t flags;
    std::string proxy, bypass, script;
    std::string url;
    std::string expected;  // the route's text
  };
  const std::string site = "https://updates.example.com/pelmora/versioninfo.asp";
  const Row rows[] = {
      {"direct", kDirect, "", "", "", site, "direct"},
      {"one proxy for every scheme", kDirect | kManualProxy, "127.0.0.1:3128", "", "", site,
       "proxy 127.0.0.1:3128 (Internet settings)"},
      {"a proxy per scheme: https's", kDirect | kManualProxy, "http=10.0.0.1:80;https=10.0.0.2:443",
       "", "", site, "proxy 10.0.0.2:443 (Internet settings)"},
      {"a proxy per scheme: http's", kDirect | kManualProxy, "http=10.0.0.1:80;https=10.0.0.2:443",
       "", "", "http://updates.example.com/x", "proxy 10.0.0.1:80 (Internet settings)"},
      {"bypassed by a wildcard", kDirect | kManualProxy, "127.0.0.1:3128", "<local>;*.example.com",
       "", site, "direct (Internet settings)"},
      {"bypassed as a local name", kDirect | kManualProxy, "127.0.0.1:3128", "<local>", "",
       "http://intranet/x", "direct (Internet settings)"},
      {"not bypassed", kDirect | kManualProxy, "127.0.0.1:3128", "<local>;*.example.org", "", site,
       "proxy 127.0.0.1:3128 (Internet settings)"},
      {"a proxy written down but not turned on", kDirect, "127.0.0.1:3128", "", "", site, "direct"},
      {"an auto-config script", kDirect | kConfigScript, "", "", pac, site,
       "proxy 127.0.0.1:8118 (auto-config " + scriptServer + ")"},
      {"an auto-config script's DIRECT", kDirect | kConfigScript, "", "", pac,
       "https://www.example.org/", "direct (auto-config " + scriptServer + ")"},
      {"a script that isn't there: direct, saying why", kDirect | kConfigScript, "", "", missingPac,
       site, "direct (auto-config " + scriptServer + ")"},
      {"a script that isn't there: the manual proxy", kDirect | kManualProxy | kConfigScript,
       "127.0.0.1:3128", "", missingPac, site, "proxy 127.0.0.1:3128 (Internet settings)"},
  };
  for (const Row& row : rows) {
    CAPTURE(std::string(row.name));
    const InternetSettings settings(row.flags, row.proxy, row.bypass, row.script);
    REQUIRE(settings.ok());
    CHECK(pelmora::net::systemProxyFor(row.url).text() == row.expected);
  }
  SUBCASE("nothing set: auto-detection, which finds nothing here") {
    const InternetSettings settings;
    REQUIRE(settings.ok());
    CHECK(pelmora::net::systemProxyFor(site).text() == "direct (auto-detection)");
  }
}

TEST_CASE("as SYSTEM: WinHTTP's machine setting, else auto-detection; never a user's settings") {
  struct Restore {
    ~Restore() { pelmora::net::setRunningAsSystemForTests({}); }
  } restore;
  // The settings of the user whose profile the program would otherwise read name a proxy that
  // a task running as SYSTEM must not take.
  const InternetSettings user(kDirect | kManualProxy, "10.9.9.9:1", "", "");
  REQUIRE(user.ok());
  const std::string site = "https://updates.example.com/pelmora/versioninfo.asp";
  struct Row {
    const char* name;
    std::optional<bool> system;  // nothing: the process's token decides
    std::wstring proxy, bypass;  // the machine's setting; no proxy: none
    std::string expected;
  };
  const Row rows[] = {
      {"the machine's proxy", true, L"127.0.0.1:3128", L"",
       "proxy 127.0.0.1:3128 (WinHTTP machine setting, as SYSTEM)"},
      {"the machine's proxy per scheme", true, L"http=10.0.0.1:80;https=10.0.0.2:443", L"",
       "proxy 10.0.0.2:443 (WinHTTP machine setting, as SYSTEM)"},
      {"bypassed by the machine's list", true, L"127.0.0.1:3128", L"<local>;*.example.com",
       "direct (WinHTTP machine setting, as SYSTEM)"},
      {"no machine setting: auto-detection, which finds nothing here", true, L"", L"",
       "direct (no WinHTTP machine setting and nothing auto-detected, as SYSTEM)"},
      {"not SYSTEM: the user's settings", false, L"127.0.0.1:3128", L"",
       "proxy 10.9.9.9:1 (Internet settings)"},
      // Under Wine the token is the prefix's user's, as any user's is on Windows.
      {"the token decides", std::nullopt, L"127.0.0.1:3128", L"",
       "proxy 10.9.9.9:1 (Internet settings)"},
  };
  for (const Row& row : rows) {
    CAPTURE(std::string(row.name));
    const MachineProxySetting machine(row.proxy, row.bypass);
    REQUIRE(machine.ok());
    pelmora::net::setRunningAsSystemForTests(row.system);
    CHECK(pelmora::net::systemProxyFor(site).text() == row.expected);
  }
}

TEST_CASE("Negotiate and NTLM with the user's own login, or a clean end where there is none") {
  // On Windows the first leg is a token; under Wine, without ntlm_auth, there is none, and the
  // exchange ends there rather than asking anyone for a password.
  const auto authenticator = pelmora::net::systemProxyAuthenticator("127.0.0.1");
  REQUIRE(authenticator);
  const std::vector<std::string> challenges{"Negotiate", "NTLM", "Basic realm=\"proxy\""};
  const auto first = authenticator->respond(challenges);
  if (first) {
    CHECK((first->starts_with("Negotiate ") || first->starts_with("NTLM ")));
    CHECK(pelmora::base64Decode(first->substr(first->find(' ') + 1)));
  } else {
    MESSAGE("no SSPI package answered (as under Wine without ntlm_auth)");
    CHECK_FALSE(authenticator->respond(challenges));
  }
  CHECK_FALSE(pelmora::net::systemProxyAuthenticator("127.0.0.1")
                  ->respond(std::vector<std::string>{"Basic realm=\"proxy\""}));
}
