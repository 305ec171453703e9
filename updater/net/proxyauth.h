// Answering a proxy that asks who the user is with the Negotiate or NTLM scheme: which of a
// 407's challenges to take up, and the tokens to and fro in base64 (RFC 4559). The tokens
// themselves come from the platform's security package, behind SecurityContext, so that the
// exchange is the same code with the real package and with a test's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy.h"

namespace pelmora::net {

// A proxy's token is refused past this: NTLM's and Kerberos' tokens are a few kilobytes.
constexpr std::size_t kMaxAuthToken = 64 * 1024;

// One challenge of a Proxy-Authenticate value: its scheme and its token68, when it has one.
struct AuthChallenge {
  std::string scheme;
  std::string token;  // base64 as sent; empty when the challenge has none
};

// Every challenge of `values` (each header value may hold several, comma-separated, each with
// auth-params that are skipped), in order.
std::vector<AuthChallenge> parseChallenges(std::span<const std::string> values);

// One security context of the platform's package for a scheme ("Negotiate" or "NTLM").
class SecurityContext {
 public:
  virtual ~SecurityContext() = default;
  // The next token answering the proxy's `input` (empty on the first leg); nothing when the
  // package can't go on.
  virtual std::optional<std::string> step(std::string_view input) = 0;
};
// A fresh context for `scheme`; null when the package isn't there or has no credentials.
using SecurityPackage = std::function<std::unique_ptr<SecurityContext>(std::string_view scheme)>;

// Negotiate if the proxy offers it, else NTLM, from one package, for one connection's exchange.
// A failed first leg of Negotiate falls back to NTLM when that is offered too; a failed later
// leg, or a 407 that carries no token for the scheme under way, ends the exchange.
class TokenAuthenticator : public ProxyAuthenticator {
 public:
  explicit TokenAuthenticator(SecurityPackage package);
  std::optional<std::string> respond(std::span<const std::string> challenges) override;

 private:
  SecurityPackage package_;
  std::unique_ptr<SecurityContext> context_;
  std::string scheme_;
  bool failed_ = false;
};

}  // namespace pelmora::net
