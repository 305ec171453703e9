// The user's proxy settings as the program reads them through WinHTTP: the prefix's Internet
// settings are set (internetsettings.h), read back for a URL, and restored after each case;
// and the logged-on user's Negotiate and NTLM, which Wine can't give without Samba's ntlm_auth.
#include <doctest/doctest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "internetsettings.h"
#include "loopserver.h"
#include "net/proxy.h"
#include "net/proxyauth.h"

using namespace pelmora::testing;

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
