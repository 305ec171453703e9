/*
 * Splits an authority into a host and the text after it, judges the host by the caller's character
 * rule, then reads the remaining text as a port. The host is a view into the caller's text, which
 * must outlive the result. A failed step gives nothing, not a partial result.
 */
#include "net/authority.h"

#include <cstddef>

#include "base/strparse.h"

namespace pelmora::net {

namespace {

constexpr std::size_t kMaxHostName = 255;  // a DNS name's limit
constexpr std::size_t kMaxPortDigits = 5;

bool urlCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Compared as unsigned, so bytes from 0x80 up pass; where char is signed they would be negative
  // and fail the first test.
  return u > 0x20 && u != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '[' &&
         c != ']' && c != '%' && c != '\\';
}

bool nameCharacter(char c) {
  return str::isAlpha(c) || str::isDigit(c) || c == '-' || c == '.' || c == '_';
}

bool addressCharacter(char c) {
  return str::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool hostAllowed(std::string_view host, bool bracketed, HostCharacters rule) {
  if (host.empty()) return false;
  switch (rule) {
    case HostCharacters::Any:
      return true;
    case HostCharacters::Url:
      for (const char c : host)
        if (!urlCharacter(c)) return false;
      return true;
    case HostCharacters::Name:
      if (host.size() > kMaxHostName) return false;
      // A colon is no name character, so an address taken without brackets under bareIpv6 is
      // refused here.
      for (const char c : host)
        if (!(bracketed ? addressCharacter(c) : nameCharacter(c))) return false;
      return true;
  }
  return false;
}

}  // namespace

std::optional<Authority> readAuthority(std::string_view text, const AuthorityRules& rules) {
  Authority out;
  std::string_view rest;  // ":port", or nothing
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    rest = text.substr(close + 1);
  } else if (const std::size_t colon = text.find(':');
             rules.bareIpv6 && colon != std::string_view::npos &&
             text.find(':', colon + 1) != std::string_view::npos) {
    out.host = text;
  } else {
    // Without bareIpv6, "::1" gives an empty host, and "a:1:2" gives "a" with ":1:2" left over,
    // which the port check refuses.
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!hostAllowed(out.host, out.bracketed, rules.host)) return std::nullopt;
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    // The digit limit also bounds leading zeros: "00080" reads as 80, while "000080" is refused.
    if (rest.front() != ':' || digits.empty() || digits.size() > kMaxPortDigits)
      return std::nullopt;
    const auto port = str::decimalValue(digits, 65535);
    if (!port || *port == 0) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*port);
  }
  return out;
}

}  // namespace pelmora::net
