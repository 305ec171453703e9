// The pure side of choosing a proxy: reading a proxy URL, reading a request URL's host, the
// bypass list (no_proxy) and the choice among the environment's variables as curl makes it.
// Text in, values out: no environment, sockets or name lookups here (proxy_posix.cpp reads the
// environment and hands its values in).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.h"

namespace pelmora::net {

// A proxy URL without a port means this one, as with curl.
inline constexpr std::uint16_t kDefaultProxyPort = 1080;

// `[http://][user[:password]@]host[:port][/...]`, the user and password percent-decoded, an
// IPv6 address in brackets. Nothing for any other scheme (https://, socks5://: proxies this
// client can't speak to), a bad port or escape, or no host.
std::optional<ProxyServer> parseProxyUrl(std::string_view text);

// The server a request goes to, from "http://host[:port]/..." or "https://...".
struct RequestTarget {
  bool https = false;
  std::string host;  // letter case as given; an IPv6 address without brackets
  std::uint16_t port = 0;
};
std::optional<RequestTarget> parseRequestUrl(std::string_view url);

// Dotted-quad IPv4 and RFC 4291 text IPv6 addresses, as inet_pton reads them.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text);

// Whether `list` (no_proxy: entries separated by commas or blanks) sends `host`:`port`
// straight. An entry "*" matches every host. A name entry matches the host itself and every
// name under it, with or without a leading "." (or "*."), letter case and a final "." ignored.
// An address entry (IPv4 or IPv6, bracketed or not, optionally "/bits") matches a host given
// as an address in that range; names are never looked up. An entry with ":port" matches only
// that port (curl has no use for such an entry; Python's and Go's readers honour the port).
bool bypassMatches(std::string_view list, std::string_view host, std::uint16_t port);

// The Proxy-Authorization value for the proxy's own user and password: "Basic <base64>".
std::string basicAuthorization(const ProxyServer& proxy);

// Reads one environment variable: nothing when it isn't set (set but empty is "").
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The route for `url` from the environment, as curl chooses: for http:// only http_proxy (the
// upper-case form is left out on purpose, since CGI puts a request's "Proxy:" header there);
// for https:// https_proxy, else HTTPS_PROXY; then all_proxy, else ALL_PROXY. The first one set
// decides, and set but empty means no proxy. no_proxy (else NO_PROXY) then sends matching
// hosts straight. A value that can't be used (another scheme, no host) means direct, and the
// route's source says so.
ProxyRoute proxyFromEnvironment(std::string_view url, const EnvironmentLookup& lookup);

}  // namespace pelmora::net
