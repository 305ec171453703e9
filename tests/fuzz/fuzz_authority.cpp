// Fuzz target for the one reader of "host[:port]" (net/authority.h), under each of its rules.
// Besides not crashing: what it reads has a host; written back out it reads the same; the
// stricter rules accept nothing the looser ones don't, and read it the same way.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/authority.h"

using namespace pelmora::net;

namespace {

bool same(const std::optional<Authority>& a, const std::optional<Authority>& b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->host == b->host && a->bracketed == b->bracketed && a->port == b->port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Authority> read[3][2];
  for (const HostCharacters characters :
       {HostCharacters::Any, HostCharacters::Url, HostCharacters::Name}) {
    for (const bool bareIpv6 : {false, true}) {
      const AuthorityRules rules{.host = characters, .bareIpv6 = bareIpv6};
      const auto authority = readAuthority(text, rules);
      read[static_cast<int>(characters)][bareIpv6] = authority;
      if (!authority) continue;
      if (authority->host.empty()) std::abort();
      const bool colons = authority->host.find(':') != std::string_view::npos;
      if (colons && !authority->bracketed && !bareIpv6) std::abort();
      std::string again = authority->bracketed ? "[" + std::string(authority->host) + "]"
                                               : std::string(authority->host);
      if (authority->port != 0) again += ":" + std::to_string(authority->port);
      if (!same(readAuthority(again, rules), authority)) std::abort();
    }
  }
  for (int characters = 0; characters < 3; ++characters) {
    // Without the option, whatever is read reads the same with it.
    if (read[characters][0] && !same(read[characters][0], read[characters][1])) std::abort();
    // Name is stricter than Url, and Url than Any.
    for (int looser = 0; looser < characters; ++looser)
      for (int bare = 0; bare < 2; ++bare)
        if (read[characters][bare] && !same(read[characters][bare], read[looser][bare]))
          std::abort();
  }
  return 0;
}
