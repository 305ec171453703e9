// Reading an authority, "host[:port]", as a Host header, a URL or a proxy setting writes it
// (RFC 3986 section 3.2.2): a name or an IPv4 address, or an IPv6 address in brackets, then
// optionally ':' and a port. One reader for the client's host, the proxy URLs and no_proxy
// entries of the environment, and Windows' proxy lists; where those callers differ (which
// characters a host may hold, whether an IPv6 address may stand without brackets) the
// difference is an option. A scheme before the authority, or user information, is the
// caller's to take off. Pure: text in, values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmora::net {

// Which characters a host may hold. Whatever the rule, a host is never empty.
enum class HostCharacters {
  Any,  // any: a name lookup judges them (the client's own host setting)
  // None of a URL's delimiters: no blanks, controls, '/', '?', '#', '@', '[', ']', '%' or '\'
  // (a proxy URL, a request URL).
  Url,
  // A DNS name of letters, digits, '-', '.' and '_', at most 255 of them; in brackets only hex
  // digits, ':' and '.' (Windows' proxy lists, which come from the registry and from scripts).
  Name,
};

struct AuthorityRules {
  HostCharacters host = HostCharacters::Any;
  // A host of two or more colons without brackets is an IPv6 address and the whole text, with
  // no port ("::1", "2001:db8::1", as no_proxy lists write them). Without this such text is
  // refused: its last group could as well be a port.
  bool bareIpv6 = false;
};

struct Authority {
  std::string_view host;   // without brackets: a view into the text read
  bool bracketed = false;  // the host stood in brackets
  std::uint16_t port = 0;  // 0: none given
};

// "host", "host:port", "[v6]", "[v6]:port" (and with rules.bareIpv6 "v6"). A port is 1 to 5
// decimal digits, 1 to 65535. Nothing for an empty host, a host the rules refuse, brackets
// that don't close, anything after them other than ":port", or a bad or empty port.
std::optional<Authority> readAuthority(std::string_view text, const AuthorityRules& rules = {});

}  // namespace pelmora::net
