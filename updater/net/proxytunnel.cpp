#include "net/proxytunnel.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/strparse.h"
#include "net/proxyparse.h"

namespace pelmora::net {

namespace {

// A proxy's status line, for the log: printable ASCII only.
std::string printable(std::string_view statusLine) {
  std::string line(statusLine);
  for (char& c : line)
    if (c < 0x20 || c > 0x7e) c = '?';
  return line;
}

// A proxy's error page, read only to keep the connection.
class DiscardSink final : public BodySink {
 public:
  bool begin(std::int64_t) override { return true; }
  bool write(std::span<const char>) override { return true; }
};

// A tunnel through an HTTP proxy. Its reply head is read under the same limits as a server's;
// TLS then runs inside the tunnel exactly as over a direct connection, verifying the server's
// name.
HttpError connectThroughHttp(ProxyLink& link, const ProxyRoute& route, const Endpoint& origin,
                             const Limit& limit, const ProxyAuthenticators& authenticators) {
  // The authority form always names the port.
  const std::string authority = hostHeader(origin.headerName, origin.port, 0);
  const std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  ProxyAnswers answers(route, authenticators);
  for (;;) {
    if (!link.isOpen()) {
      if (HttpError e = link.dial(limit); e != HttpError::None) return e;
    }
    if (HttpError e = link.send(answers.authorize(request)); e != HttpError::None) {
      link.drop();
      return e;
    }
    ReplyStart reply;
    if (HttpError e = link.readHead(reply); e != HttpError::None) {
      link.drop();
      return e;
    }
    if (reply.head.status >= 200 && reply.head.status <= 299) {
      // A 2xx to CONNECT has no body, and the server says nothing before our TLS hello:
      // bytes after the head are not the server's.
      if (!reply.rest().empty()) {
        link.drop();
        return HttpError::Malformed;
      }
      return HttpError::None;
    }
    if (reply.head.status != 407) {
      HttpDetail& detail = link.callDetail();
      detail.proxyStatus = printable(reply.head.statusLine);
      detail.proxy = route.text();
      link.drop();
      return HttpError::ProxyRefused;
    }
    if (HttpError e = answers.next(link, reply, false); e != HttpError::None) {
      link.drop();
      return e;
    }
  }
}

}  // namespace

HttpError openTunnel(ProxyLink& link, const ProxyRoute& route, const Endpoint& origin,
                     const Limit& limit, const ProxyAuthenticators& authenticators) {
  switch (route.proxy->kind) {
    case ProxyKind::Http:
      return connectThroughHttp(link, route, origin, limit, authenticators);
  }
  return HttpError::ProxyRefused;
}

bool forwardsPlainHttp(const ProxyServer& proxy) { return proxy.kind == ProxyKind::Http; }

bool sameWay(const ProxyRoute& a, const ProxyRoute& b) {
  if (!a.proxy || !b.proxy) return !a.proxy && !b.proxy;
  return a.proxy->kind == b.proxy->kind && a.proxy->host == b.proxy->host &&
         a.proxy->port == b.proxy->port && a.proxy->user == b.proxy->user &&
         a.proxy->password == b.proxy->password;
}

ProxyAnswers::ProxyAnswers(const ProxyRoute& route, const ProxyAuthenticators& authenticators)
    : route_(route), authenticators_(authenticators) {
  if (route.proxy && !route.proxy->user.empty()) answer_ = basicAuthorization(*route.proxy);
}

ProxyAnswers::~ProxyAnswers() = default;

std::string ProxyAnswers::authorize(std::string head) const {
  if (!answer_.empty())
    head.insert(head.size() - 2, "Proxy-Authorization: " + answer_ + "\r\n");
  return head;
}

// Basic went with the first try already, so only the platform's authenticator can answer.
HttpError ProxyAnswers::next(ProxyLink& link, const ReplyStart& reply, bool headRequest) {
  HttpDetail& detail = link.callDetail();
  detail.proxyStatus = printable(reply.head.statusLine);
  detail.proxyCredentialsSent = !answer_.empty();
  detail.proxy = route_.text();
  if (++legs_ > kMaxProxyLegs) return HttpError::ProxyAuth;
  if (!asked_) {
    asked_ = true;
    if (authenticators_) authenticator_ = authenticators_(route_.proxy->host);
  }
  if (!authenticator_) return HttpError::ProxyAuth;
  std::vector<std::string> challenges;
  for (const http::Header& header : reply.head.headers)
    if (str::equalsIgnoreCase(header.name, "Proxy-Authenticate"))
      challenges.push_back(header.value);
  std::optional<std::string> answer = authenticator_->respond(challenges);
  if (!answer) return HttpError::ProxyAuth;
  answer_ = std::move(*answer);
  detail.proxyStatus.clear();

  // The page is the proxy's, not the update's.
  DiscardSink discard;
  bool leftover = false;
  const http::BodyFraming framing = http::decideFraming(reply.head, headRequest);
  const HttpError e = link.readQuietBody(framing, reply.rest(), discard, kMaxProxyPage, leftover);
  // A page that can't be read past costs only its connection: the next leg takes a new one.
  if (e != HttpError::None || leftover || !framing.reusable || http::wantsClose(reply.head))
    link.drop();
  return HttpError::None;
}

}  // namespace pelmora::net
