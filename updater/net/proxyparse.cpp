/*
 * Works out the route for a request from plain text, keeping no state between calls.
 * proxyFromEnvironment drives the rest: it reads the target from the URL, takes the first proxy
 * variable that is set, parses its value, and only then holds the target against the bypass list.
 * URLs and bypass entries are split into host and port by readAuthority under three rule sets,
 * since each accepts different hosts. A bypass entry is compared by bytes when the target host is
 * an address and by name otherwise. Unreadable text gives an empty optional or a non-match.
 */
#include "net/proxyparse.h"

#include <cstddef>

#include "base/base64.h"
#include "base/strparse.h"
#include "net/authority.h"

namespace pelmora::net {

namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

// -1 marks a character that isn't a digit, so callers test the sign before combining; 'f' and 'F'
// both give 5 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = str::toLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// RFC 3986 section 2.1; a '%' without two hex digits makes the whole text unreadable.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and i + 2 is 2, so it is refused
    // before text[2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Decoded output is not scanned again, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return out;
}

// A proxy URL's server: an IPv6 address only in brackets, since a bare one would make
// "host:port" ambiguous.
constexpr AuthorityRules kProxyAuthority{.host = HostCharacters::Url};
// A request URL's server, read as given: a bare IPv6 address too.
constexpr AuthorityRules kRequestAuthority{.host = HostCharacters::Url, .bareIpv6 = true};
// A no_proxy entry: anything as a host (a name, a pattern, an address), and an IPv6 address
// with or without brackets.
constexpr AuthorityRules kEntryAuthority{.bareIpv6 = true};

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The first `bits` bits of `a` and `b` agree.
template <std::size_t N>
bool samePrefix(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b,
                std::size_t bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const std::size_t take = bits < 8 ? bits : 8;
    // The cast keeps the low byte, leaving `take` ones at its top: 12 bits compare the first byte
    // under 0xff and the second under 0xf0. With 0 bits the loop doesn't run and every address
    // agrees.
    const auto mask = static_cast<std::uint8_t>(0xff00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// An address entry, "address[/bits]", against a host that is an address of the same family.
template <std::size_t N, typename Parse>
bool addressEntryMatches(std::string_view entry, const std::array<std::uint8_t, N>& host,
                         const Parse& parse) {
  std::size_t bits = N * 8;
  const std::size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const auto value = str::decimalValue(entry.substr(slash + 1), N * 8);
    // At most three characters, so "/0008" is refused although its value is in range.
    if (!value || entry.size() - slash - 1 > 3) return false;
    bits = static_cast<std::size_t>(*value);
    entry = entry.substr(0, slash);
  }
  const auto address = parse(entry);
  return address && samePrefix(*address, host, bits);
}

bool entryMatches(std::string_view entry, std::string_view host, std::uint16_t port) {
  // "[v6]/bits" and "v6/bits" never carry a port; the bits stay with the address.
  std::string_view bare = entry;
  std::string_view bits;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bare = entry.substr(0, slash);
    bits = entry.substr(slash);
  }
  const auto split = readAuthority(bare, kEntryAuthority);
  // Port 0 stands for an entry without a port, which matches every port.
  if (!split || (split->port != 0 && split->port != port)) return false;
  // Brackets are gone from the split host, so "[fd00::]/8" is put together again as "fd00::/8",
  // the form the address parsers read.
  const std::string address = std::string(split->host) + std::string(bits);
  if (const auto v4 = parseIpv4(host)) return addressEntryMatches(address, *v4, parseIpv4);
  if (const auto v6 = parseIpv6(host)) return addressEntryMatches(address, *v6, parseIpv6);
  if (!bits.empty()) return false;

  std::string_view name = withoutFinalDot(split->host);
  if (name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // An entry such as "." has nothing left to compare, and an empty name must not pass as a suffix
  // of every host.
  if (name.empty()) return false;
  const std::string_view target = withoutFinalDot(host);
  if (target.size() == name.size()) return str::equalsIgnoreCase(target, name);
  return target.size() > name.size() && target[target.size() - name.size() - 1] == '.' &&
         str::equalsIgnoreCase(target.substr(target.size() - name.size()), name);
}

bool isListSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<ProxyServer> parseProxyUrl(std::string_view text) {
  text = str::trimBlanks(text);
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    if (!str::equalsIgnoreCase(text.substr(0, scheme), "http")) return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  // The authority ends at the path, query or fragment; a path is allowed and ignored.
  const std::size_t end = text.find_first_of("/?#");
  // Cut before the '@' is sought, so a '/', '?' or '#' in a password must be percent-encoded.
  std::string_view authority = text.substr(0, end);
  ProxyServer proxy;
  // The last '@' ends the user information, so "u:p@ss@host" still gives the host "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Split at the first ':' and before decoding: "u:a:b" gives the password "a:b", and an encoded
    // "%3A" in the user name doesn't split it.
    const std::size_t colon = userinfo.find(':');
    const auto user = percentDecode(userinfo.substr(0, colon));
    const auto password =
        percentDecode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    proxy.user = *user;
    proxy.password = *password;
  }
  const auto split = readAuthority(authority, kProxyAuthority);
  // Brackets are for IPv6 only, so "[example.com]" is refused.
  if (!split || (split->bracketed && !parseIpv6(split->host))) return std::nullopt;
  proxy.host = std::string(split->host);
  proxy.port = split->port != 0 ? split->port : kDefaultProxyPort;
  return proxy;
}

std::optional<RequestTarget> parseRequestUrl(std::string_view url) {
  RequestTarget target;
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  // substr stops at the text's end, so a URL shorter than the prefix merely compares unequal.
  if (str::equalsIgnoreCase(url.substr(0, kHttps.size()), kHttps)) {
    target.https = true;
    url.remove_prefix(kHttps.size());
  } else if (str::equalsIgnoreCase(url.substr(0, kHttp.size()), kHttp)) {
    url.remove_prefix(kHttp.size());
  } else {
    return std::nullopt;
  }
  const auto split = readAuthority(url.substr(0, url.find_first_of("/?#")), kRequestAuthority);
  if (!split) return std::nullopt;
  target.host = std::string(split->host);
  target.port = split->port != 0 ? split->port : target.https ? kHttpsPort : kHttpPort;
  return target;
}

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    // Three parts need a dot after them and the last must have none: "1.2.3" fails at i = 2,
    // "1.2.3.4.5" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // No leading zeros: "010" is octal to some readers and decimal to others.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
      return std::nullopt;
    const auto value = str::decimalValue(part, 255);
    if (!value) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : text.size());
  }
  return address;
}

// Groups are written from the left as if "::" took no room, and its place is noted; what followed
// it is moved to the end afterwards.
std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
  std::array<std::uint8_t, 16> address{};
  std::size_t filled = 0;          // bytes written so far
  std::optional<std::size_t> gap;  // where "::" stood, in bytes
  // A leading "::" is taken here because the loop refuses an empty group; "::" alone skips the
  // loop and gives all zeros.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == ':') {
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail fills the last four bytes.
      if (colon != std::string_view::npos || filled > 12) return std::nullopt;
      const auto v4 = parseIpv4(group);
      if (!v4) return std::nullopt;
      for (const std::uint8_t b : *v4) address[filled++] = b;
      text = {};
      break;
    }
    // The limit on `filled` leaves room for the two bytes written below; the empty group catches
    // ":::".
    if (group.empty() || group.size() > 4 || filled > 14) return std::nullopt;
    unsigned value = 0;
    for (const char c : group) {
      const int digit = hexValue(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    address[filled++] = static_cast<std::uint8_t>(value >> 8);
    address[filled++] = static_cast<std::uint8_t>(value & 0xff);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (!text.empty() && text.front() == ':') {
      // A second "::" would leave the length of each gap undecided.
      if (gap) return std::nullopt;
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a single ':' at the end
    }
  }
  if (!gap) return filled == 16 ? std::optional(address) : std::nullopt;
  if (filled > 14) return std::nullopt;  // "::" stands for at least one group
  // Move what followed the gap to the end, zeros in between.
  const std::size_t tail = filled - *gap;
  std::array<std::uint8_t, 16> spread{};
  for (std::size_t i = 0; i < *gap; ++i) spread[i] = address[i];
  for (std::size_t i = 0; i < tail; ++i) spread[16 - tail + i] = address[*gap + i];
  return spread;
}

bool bypassMatches(std::string_view list, std::string_view host, std::uint16_t port) {
  while (!list.empty()) {
    while (!list.empty() && isListSeparator(list.front())) list.remove_prefix(1);
    std::size_t length = 0;
    while (length < list.size() && !isListSeparator(list[length])) ++length;
    const std::string_view entry = list.substr(0, length);
    list.remove_prefix(length);
    // Separators at the list's end leave an empty entry, and the loop then stops.
    if (entry.empty()) continue;
    // "*" is tested here because entryMatches would compare it as a literal name.
    if (entry == "*" || entryMatches(entry, host, port)) return true;
  }
  return false;
}

std::string basicAuthorization(const ProxyServer& proxy) {
  // An empty password still leaves the ':' in place, as Basic needs it to end the user name.
  return "Basic " + base64Encode(proxy.user + ':' + proxy.password);
}

ProxyRoute proxyFromEnvironment(std::string_view url, const EnvironmentLookup& lookup) {
  const auto target = parseRequestUrl(url);
  if (!target) return {};
  const char* const names[] = {target->https ? "https_proxy" : "http_proxy",
                               target->https ? "HTTPS_PROXY" : nullptr, "all_proxy", "ALL_PROXY"};
  const char* chosen = nullptr;
  std::optional<std::string> value;
  for (const char* name : names) {
    if (name == nullptr) continue;
    value = lookup(name);
    // Being set is enough to stop the search, so an empty https_proxy also keeps all_proxy from
    // being used.
    if (value) {
      chosen = name;
      break;
    }
  }
  if (!value || value->empty()) return {};
  ProxyRoute route;
  route.source = chosen;
  route.proxy = parseProxyUrl(*value);
  if (!route.proxy) {
    route.source += " unusable";
    // Returns before the bypass list is read, so the source keeps naming the variable that
    // couldn't be used.
    return route;
  }
  const char* noProxyName = "no_proxy";
  std::optional<std::string> noProxy = lookup(noProxyName);
  // A no_proxy that is set but empty hides NO_PROXY.
  if (!noProxy) {
    noProxyName = "NO_PROXY";
    noProxy = lookup(noProxyName);
  }
  if (noProxy && bypassMatches(*noProxy, target->host, target->port)) {
    route.proxy.reset();
    // The source now names the variable that decided for direct, in place of the proxy's.
    route.source = noProxyName;
  }
  return route;
}

}  // namespace pelmora::net
