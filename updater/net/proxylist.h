// The texts of Windows' proxy settings, as the Internet settings and WinHTTP write them: a
// proxy list ("host:port" for every scheme, or "http=host:port;https=host:port") and a bypass
// list ("*.example.com;10.*;<local>"). Pure functions over the texts; the settings come from
// the registry and from a network's auto-config script, so nothing in them is trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.h"
#include "net/proxyparse.h"

namespace pelmora::net {

// Longer lists are refused whole: a setting of this size is no one's configuration.
constexpr std::size_t kMaxProxyListText = 64 * 1024;

// The proxy that `list` names for `scheme` ("http" or "https"): the first entry for that
// scheme, else the first entry for every scheme; nothing when there is none (direct). An entry
// is "[scheme=][http://]host[:port]" (":80" when no port is given; an IPv6 address in
// brackets), entries are separated by ';' or blanks, and one that doesn't read is skipped.
std::optional<ProxyServer> proxyFromList(std::string_view list, std::string_view scheme);

// Whether `bypass` names the target: an entry matches the host, or "host:port", letter case
// ignored, '*' standing for any run of characters; "<local>" matches a name without a dot. An
// entry may begin with "scheme://", which must then be the target's.
bool bypassesProxy(std::string_view bypass, const RequestTarget& target);

// An auto-config script's address as a log may show it: its scheme, host and port, and nothing
// of the user information, path, query or fragment, where a script server's credentials or
// tokens would be. Where the host can't be told from the rest for certain (an '@' after the
// authority's apparent end, which a password holding '/', '?', '#' or '\' makes), or isn't
// a host, only the scheme; without a scheme, nothing.
std::string scriptAddressForLog(std::string_view url);

}  // namespace pelmora::net
