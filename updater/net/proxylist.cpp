#include "net/proxylist.h"

#include <algorithm>

#include <vector>

#include "base/strparse.h"
#include "net/authority.h"

namespace pelmora::net {

namespace {

bool isSeparator(char c) { return c == ';' || str::isBlank(c) || c == '\r' || c == '\n'; }

// The entries of a list, in order, without empty ones.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  if (list.size() > kMaxProxyListText) return out;
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && isSeparator(list[at])) ++at;
    std::size_t end = at;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end;
  }
  return out;
}

// "scheme://" at the start of `text` goes to `scheme` and is taken off.
std::string_view takeScheme(std::string_view& text) {
  const auto mark = text.find("://");
  if (mark == std::string_view::npos) return {};
  const std::string_view scheme = text.substr(0, mark);
  text.remove_prefix(mark + 3);
  return scheme;
}

// "host[:port]" or "[v6]:port" (net/authority.h), a DNS name's characters only: nothing else
// is a proxy's host, and the lists come from the registry and from scripts.
constexpr AuthorityRules kListAuthority{.host = HostCharacters::Name};

// `text` against `pattern`, letter case ignored, '*' matching any run. The one-star-back
// search keeps this to the product of the lengths, whatever the stars.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && str::toLower(pattern[p]) == str::toLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<ProxyServer> proxyFromList(std::string_view list, std::string_view scheme) {
  std::optional<Authority> forScheme, forAll;
  for (std::string_view entry : entries(list)) {
    const auto equals = entry.find('=');
    const bool named = equals != std::string_view::npos;
    if (named && !str::equalsIgnoreCase(entry.substr(0, equals), scheme)) continue;
    if (named ? forScheme.has_value() : forAll.has_value()) continue;
    std::string_view server = named ? entry.substr(equals + 1) : entry;
    takeScheme(server);
    // A trailing slash, as "http://proxy:3128/" is often written.
    if (!server.empty() && server.back() == '/') server.remove_suffix(1);
    auto parsed = readAuthority(server, kListAuthority);
    if (!parsed) continue;
    (named ? forScheme : forAll) = parsed;
  }
  const auto& chosen = forScheme ? forScheme : forAll;
  if (!chosen) return std::nullopt;
  ProxyServer proxy;
  proxy.host = std::string(chosen->host);
  proxy.port = chosen->port != 0 ? chosen->port : 80;
  return proxy;
}

bool bypassesProxy(std::string_view bypass, const RequestTarget& target) {
  const std::string_view targetScheme = target.https ? "https" : "http";
  const std::string withPort = target.host + ':' + std::to_string(target.port);
  for (std::string_view entry : entries(bypass)) {
    if (str::equalsIgnoreCase(entry, "<local>")) {
      if (target.host.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    const std::string_view scheme = takeScheme(entry);
    if (!scheme.empty() && !str::equalsIgnoreCase(scheme, targetScheme)) continue;
    // "[v6]" as the host is written in a URL.
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (wildcardMatch(entry, target.host) || wildcardMatch(entry, withPort)) return true;
  }
  return false;
}

std::string scriptAddressForLog(std::string_view url) {
  constexpr std::string_view kNotShown = "(address not shown)";
  // RFC 3986 section 3.1: a scheme is a letter, then letters, digits, '+', '-' and '.'.
  const std::size_t mark = url.find("://");
  const std::string_view scheme = url.substr(0, mark);
  if (mark == std::string_view::npos || scheme.empty() || !str::isAlpha(scheme.front()) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return str::isAlpha(c) || str::isDigit(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::string(kNotShown);
  const std::string shown = std::string(scheme) + "://";
  // The authority ends at the first '/', '?' or '#' (Windows reads '\' as '/' too), and the
  // user information within it at its last '@'. A password written with one of those four
  // unescaped breaks that reading: an '@' after that point may end such a password as well as
  // stand in a path or a query, and nothing tells which, so then the host isn't shown.
  const std::string_view rest = url.substr(mark + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#\\"), rest.size());
  if (rest.find('@', end) != std::string_view::npos) return shown + std::string(kNotShown);
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  const auto server = readAuthority(authority, kListAuthority);
  if (!server) return shown + std::string(kNotShown);
  const std::string host(server->host);
  return shown + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
         (server->port != 0 ? ":" + std::to_string(server->port) : "");
}

}  // namespace pelmora::net
