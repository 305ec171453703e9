/*
 * Answers a proxy's 407 by splitting its header values into challenges and passing their tokens
 * through a security context. The first answer picks the scheme and keeps its context; later ones
 * decode the proxy's token and step that same context, so the calls must follow the order of one
 * connection's exchange. A failure is final for the object.
 */
#include "net/proxyauth.h"

#include "base/base64.h"
#include "base/strparse.h"

namespace pelmora::net {

namespace {

// RFC 9110's token68: what carries a Negotiate or NTLM token.
bool isToken68(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !str::isDigit(c) && std::string_view("-._~+/").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// The comma-separated elements of a header value, commas inside quoted strings kept.
std::vector<std::string_view> elements(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  // The pass at i == value.size() acts as a closing comma, so the last element is emitted too.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || (value[i] == ',' && !quoted)) {
      const std::string_view element = str::trimBlanks(value.substr(start, i - start));
      if (!element.empty()) out.push_back(element);
      start = i + 1;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == '\\' && quoted) {
      // Skips the escaped character, so \" inside a quoted string doesn't end it.
      ++i;
    }
  }
  return out;
}

const AuthChallenge* find(const std::vector<AuthChallenge>& challenges, std::string_view scheme) {
  for (const AuthChallenge& c : challenges)
    if (str::equalsIgnoreCase(c.scheme, scheme)) return &c;
  return nullptr;
}

}  // namespace

std::vector<AuthChallenge> parseChallenges(std::span<const std::string> values) {
  std::vector<AuthChallenge> out;
  for (const std::string& value : values) {
    for (std::string_view element : elements(value)) {
      const auto blank = element.find_first_of(" \t");
      const std::string_view first = element.substr(0, blank);
      // "name=value" is an auth-param of the challenge before.
      if (first.find('=') != std::string_view::npos) continue;
      AuthChallenge challenge{std::string(first), {}};
      if (blank != std::string_view::npos) {
        const std::string_view rest = str::trimBlanks(element.substr(blank));
        // Auth-params fail this test: in realm="x" the quotes aren't token68 characters, so the
        // token stays empty.
        if (isToken68(rest)) challenge.token = std::string(rest);
      }
      out.push_back(std::move(challenge));
    }
  }
  return out;
}

TokenAuthenticator::TokenAuthenticator(SecurityPackage package) : package_(std::move(package)) {}

// A later token longer than 87384 characters (65536 / 3 * 4 + 4, the base64 length of
// kMaxAuthToken bytes) is refused before decoding.
std::optional<std::string> TokenAuthenticator::respond(std::span<const std::string> values) {
  if (failed_) return std::nullopt;
  const std::vector<AuthChallenge> challenges = parseChallenges(values);
  std::optional<std::string> token;
  if (!context_) {
    for (const std::string_view scheme : {"Negotiate", "NTLM"}) {
      if (find(challenges, scheme) == nullptr) continue;
      auto context = package_ ? package_(scheme) : nullptr;
      if (!context) continue;
      token = context->step({});
      if (!token || token->empty()) continue;
      // Kept only once a first token exists: until then context_ stays null and the loop can still
      // try NTLM.
      context_ = std::move(context);
      scheme_ = scheme;
      break;
    }
  } else if (const AuthChallenge* c = find(challenges, scheme_);
             c != nullptr && c->token.size() <= kMaxAuthToken / 3 * 4 + 4) {
    // A 407 whose challenge has no token has refused the last one.
    if (const auto input = base64Decode(c->token); input && !input->empty())
      token = context_->step(*input);
  }
  // Every dead end arrives here: no usable scheme, a missing or undecodable token, or a step that
  // yields nothing.
  if (!token || token->empty()) {
    failed_ = true;
    context_.reset();
    return std::nullopt;
  }
  return scheme_ + ' ' + base64Encode(*token);
}

}  // namespace pelmora::net
