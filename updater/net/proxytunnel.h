// The way to a server through a proxy, as the proxy's kind speaks it. For an HTTP proxy: the
// CONNECT tunnel (RFC 9110 section 9.3.6) that HTTPS goes through, and the answers to the
// proxy's 407s, in a tunnel and for the plain requests it forwards. The client asks for a
// stream to the server over its connection to the proxy (openTunnel), and offers what that
// takes of its connection as a ProxyLink: bytes to and fro, reply heads and bodies, all under
// its own limits and pumping. Another kind of proxy is one more opener behind openTunnel,
// chosen by ProxyServer::kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/httpbody.h"
#include "net/httpclient.h"
#include "net/httpparse.h"
#include "net/pacing.h"
#include "net/proxy.h"

namespace pelmora::net {

// A proxy's 407s within one request: enough for NTLM's three legs and a fresh connection, and
// a bound for a proxy (or an authenticator) that never settles.
inline constexpr int kMaxProxyLegs = 6;
// Largest proxy error page read past to keep its connection for the next leg.
inline constexpr std::uint64_t kMaxProxyPage = 1024 * 1024;

// The server at the far end of a stream.
struct Endpoint {
  std::string name;        // for the name lookup (an IPv6 address without brackets)
  std::string headerName;  // as a Host header writes it ("[v6]" for an IPv6 address)
  std::uint16_t port = 0;
};

// The client's connection to the proxy, as a proxy's protocol uses it. Whatever it throws
// (the client's cancel, a hook's exception) passes through unchanged.
class ProxyLink : public ByteSource {
 public:
  virtual bool isOpen() const = 0;
  // A new connection to the proxy within `limit`: Resolve, Connect or the limit's failure.
  virtual HttpError dial(const Limit& limit) = 0;
  virtual HttpError send(std::string_view bytes) = 0;
  // A reply head, under the same limits as a server's.
  virtual HttpError readHead(ReplyStart& reply) = 0;
  // A body into `sink` (at most `max` bytes), read as a server's but told to no window.
  virtual HttpError readQuietBody(const http::BodyFraming& framing, std::string_view early,
                                  BodySink& sink, std::uint64_t max, bool& leftover) = 0;
  virtual void drop() = 0;
  // What the call under way tells its log beyond its HttpError.
  virtual HttpDetail& callDetail() = 0;
};

using ProxyAuthenticators = HttpClient::ProxyAuthenticators;

// Over `link`'s connection to route.proxy (dialled anew when a leg closes it), a stream to
// `origin`, within `limit`. An HTTP proxy's refusal is ProxyRefused and a 407 that can't be
// answered ProxyAuth, each with the proxy's status line in the detail; on any failure the
// connection is dropped.
HttpError openTunnel(ProxyLink& link, const ProxyRoute& route, const Endpoint& origin,
                     const Limit& limit, const ProxyAuthenticators& authenticators);

// Whether plain HTTP goes to `proxy` itself, the whole URL in the request line (RFC 9112
// section 3.2.2), rather than through a tunnel.
bool forwardsPlainHttp(const ProxyServer& proxy);

// Whether a connection made along `a` may serve a request along `b`: both direct, or the same
// proxy with the same credentials.
bool sameWay(const ProxyRoute& a, const ProxyRoute& b);

// One request's answers to its HTTP proxy's 407s: the Basic answer of the proxy URL's
// credentials from the first try on, as curl does, since a proxy that asks for them refuses
// anything else; then the authenticator's, leg by leg. The authenticator holds the exchange
// (Negotiate and NTLM are bound to their connection), so a leg keeps the connection when the
// 407's page can be read past.
class ProxyAnswers {
 public:
  ProxyAnswers(const ProxyRoute& route, const ProxyAuthenticators& authenticators);
  ~ProxyAnswers();
  ProxyAnswers(const ProxyAnswers&) = delete;
  ProxyAnswers& operator=(const ProxyAnswers&) = delete;

  // `head` (ending in its empty line) with Proxy-Authorization before that line, when there
  // is an answer to give.
  std::string authorize(std::string head) const;
  // A 407 in `reply` (to a HEAD when `headRequest`): takes the next answer and reads past the
  // page on `link`, dropping the connection when that can't be done; ProxyAuth, with the
  // proxy's status line in the detail, when there is no answer.
  HttpError next(ProxyLink& link, const ReplyStart& reply, bool headRequest);

 private:
  const ProxyRoute& route_;
  const ProxyAuthenticators& authenticators_;
  std::string answer_;
  bool asked_ = false;
  std::unique_ptr<ProxyAuthenticator> authenticator_;
  int legs_ = 0;
};

}  // namespace pelmora::net
