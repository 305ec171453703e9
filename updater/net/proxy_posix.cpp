#include <cstdlib>

#include "net/proxy.h"
#include "net/proxyparse.h"

namespace pelmora::net {

ProxyRoute systemProxyFor(std::string_view url) {
  return proxyFromEnvironment(url, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// There is no machine-wide proxy setting apart from the environment.
void setRunningAsSystemForTests(std::optional<bool>) {}

// No single sign-on for proxies here: a proxy that wants more than the Basic credentials of
// its URL refuses the request.
std::unique_ptr<ProxyAuthenticator> systemProxyAuthenticator(std::string_view) { return nullptr; }

}  // namespace pelmora::net
