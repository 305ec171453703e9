// How a request reaches its server: straight, or through the user's HTTP proxy, as the user's
// own settings say (the environment on POSIX, as curl reads it; the Internet settings as the
// system's HTTP stack reads them on Windows), and how a proxy that asks who we are is answered.
// The client (httpclient.h) asks for a route per request and speaks the proxy's protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmora::net {

// What a proxy speaks, which decides how a stream goes through it (proxytunnel.h).
enum class ProxyKind {
  Http,  // an HTTP proxy: plain requests forwarded, HTTPS through CONNECT
};

// A proxy, as the user's settings name it.
struct ProxyServer {
  std::string host;  // a name or address (an IPv6 address without brackets)
  std::uint16_t port = 0;
  // Basic credentials, from the proxy URL (user:password@); empty user: none.
  std::string user;
  std::string password;
  ProxyKind kind = ProxyKind::Http;
};

// The way to one server, and where that choice came from (for the log: "http_proxy",
// "no_proxy", "Internet settings", "auto-config <url>", "auto-detection", ...).
struct ProxyRoute {
  std::optional<ProxyServer> proxy;  // nothing: connect directly
  std::string source;
  // "direct" or "proxy host:port", then " (<source>)" when known; never the credentials.
  std::string text() const;
};

// Chooses the route for a request to `url` ("http://host[:port]/path" or "https://...").
using ProxyResolver = std::function<ProxyRoute(std::string_view url)>;

// The user's own settings for `url`; direct when there are none or they can't be read. On
// Windows a program running as the machine's own account (SYSTEM: a scheduled task's) has no
// user's settings: its route comes from WinHTTP's machine setting (`netsh winhttp set proxy`),
// else from auto-detection.
ProxyRoute systemProxyFor(std::string_view url);

// Whether the program counts as running as SYSTEM; nothing (as shipped): its process token
// says. Only Windows asks. For tests, which can't run as SYSTEM.
void setRunningAsSystemForTests(std::optional<bool> system);

// The longest the settings' reading may take: beyond it the run goes direct. Auto-detection
// on a network without it, or a script server that doesn't answer, must not hold the check up.
// The reading's own requests (Windows' script and WPAD search) give up within it too.
inline constexpr std::chrono::milliseconds kProxyLookupLimit{10000};

// Answers a proxy's 407 with the logged-on user's own credentials, where the platform has a
// way to (SSPI's Negotiate and NTLM on Windows). One object serves one connection's exchange.
class ProxyAuthenticator {
 public:
  virtual ~ProxyAuthenticator() = default;
  // The Proxy-Authorization value answering a 407 whose Proxy-Authenticate values are
  // `challenges`; called again with each further 407 on the same connection. Nothing when
  // it can't answer them (no scheme it speaks, or the exchange has failed).
  virtual std::optional<std::string> respond(std::span<const std::string> challenges) = 0;
};

// The platform's authenticator for a proxy named `proxyHost`; null where there is none.
std::unique_ptr<ProxyAuthenticator> systemProxyAuthenticator(std::string_view proxyHost);

}  // namespace pelmora::net
