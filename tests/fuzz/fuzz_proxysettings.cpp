// Fuzz target for the texts of a user's proxy settings and of a proxy's challenges: the input's
// first line is a proxy list, bypass list and URL in one; every line is also a Proxy-Authenticate
// value. A proxy read from a list has a host and a port; a script's address as the log shows it
// holds no user information, path or query; whatever base64 decodes encodes back to text that
// decodes to the same bytes; an exchange over a package that echoes stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "net/proxyauth.h"
#include "net/proxylist.h"

using namespace pelmora::net;
using pelmora::base64Decode;
using pelmora::base64Encode;

namespace {

class EchoContext : public SecurityContext {
 public:
  std::optional<std::string> step(std::string_view input) override {
    if (++legs_ > 3) return std::nullopt;
    return "leg" + std::string(input.substr(0, 16));
  }

 private:
  int legs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= input.size();) {
    const auto end = std::min(input.find('\n', at), input.size());
    lines.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  const std::string& first = lines.front();
  for (const char* scheme : {"http", "https"}) {
    const auto proxy = proxyFromList(first, scheme);
    if (proxy && (proxy->host.empty() || proxy->port == 0)) std::abort();
  }
  if (const auto target = parseRequestUrl(first)) (void)bypassesProxy(first, *target);
  // Nothing of a script address's user information, path, query or fragment reaches the log.
  const std::string shown = scriptAddressForLog(first);
  const std::size_t host = shown.find("://");
  if (shown.find_first_of("@?#\\") != std::string::npos ||
      (host != std::string::npos && shown.find('/', host + 3) != std::string::npos))
    std::abort();
  for (const std::string& line : lines) {
    if (const auto bytes = base64Decode(line)) {
      if (base64Decode(base64Encode(*bytes)) != bytes) std::abort();
    }
  }
  TokenAuthenticator authenticator([](std::string_view) -> std::unique_ptr<SecurityContext> {
    return std::make_unique<EchoContext>();
  });
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto answer = authenticator.respond(std::span(lines).subspan(i, 1));
    if (answer && answer->size() > 64) std::abort();
  }
  return 0;
}
