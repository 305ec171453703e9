// The client through a proxy: the exact bytes it sends to one (a scripted proxy), how it takes
// a proxy's refusals, and whole requests through a real squid on loopback: plain HTTP, HTTPS
// through CONNECT with the server's own verification, Basic authentication, a refused tunnel
// and a host that no_proxy sends straight.
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "httpserver.h"
#include "net/httpclient.h"
#include "net/proxyparse.h"
#include "squid.h"
#include "tlsfixtures.h"

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(pelmora::HttpError)
Q_DECLARE_METATYPE(std::string)

namespace {

constexpr const char* kUserAgent = "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";

// Every request of the client through `proxy` at 127.0.0.1:port.
net::ProxyResolver through(std::uint16_t port, std::string user = "", std::string password = "") {
  return [=](std::string_view) {
    return net::ProxyRoute{net::ProxyServer{"127.0.0.1", port, user, password}, "test"};
  };
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Answers each 407 with "Negotiate leg<n>" until its `giveUpAt`-th, keeping what it was asked.
class ScriptedAuthenticator final : public net::ProxyAuthenticator {
 public:
  ScriptedAuthenticator(std::vector<std::string>& seen, int giveUpAt)
      : seen_(seen), giveUpAt_(giveUpAt) {}
  std::optional<std::string> respond(std::span<const std::string> challenges) override {
    std::string joined;
    for (const std::string& c : challenges) joined += (joined.empty() ? "" : "|") + c;
    seen_.push_back(joined);
    if (++legs_ == giveUpAt_) return std::nullopt;
    return "Negotiate leg" + std::to_string(legs_);
  }

 private:
  std::vector<std::string>& seen_;
  int giveUpAt_;
  int legs_ = 0;
};

}  // namespace

Q_DECLARE_METATYPE(std::vector<std::string>)

class TestProxy : public QObject {
  Q_OBJECT

  std::unique_ptr<TlsPki> pki_;
  std::unique_ptr<HttpServer> origin_;     // plain HTTP
  std::unique_ptr<HttpServer> tlsOrigin_;  // HTTPS with the test CA
  std::unique_ptr<Squid> squid_;

 private slots:
  void initTestCase() {
    pki_ = std::make_unique<TlsPki>();
    QVERIFY(pki_->ok());
    origin_ = std::make_unique<HttpServer>();
    tlsOrigin_ = std::make_unique<HttpServer>(
        TlsIdentity{pki_->certificatePath(ServerCert::Good), pki_->keyPath(ServerCert::Good)});
    for (HttpServer* server : {origin_.get(), tlsOrigin_.get()})
      server->on("GET", "/v.txt", plain(response(200, "2.0.1")));
    squid_ = std::make_unique<Squid>(
        SquidConfig{{tlsOrigin_->port()}, {{"alice", "right horse battery"}}});
    QVERIFY2(squid_->ok(), squid_->error().c_str());
  }

  // Plain HTTP through a proxy is the direct request with the whole URL in its request line
  // and, when the proxy's URL has credentials, their Basic answer: nothing else changes.
  void plainRequestBytes_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<std::string>("user");
    QTest::addColumn<std::string>("expected");  // the second request, as the proxy gets it
    QTest::newRow("GET with credentials")
        << QByteArray("GET") << std::string("d\\alice")
        << std::string("GET http://update.example:8080/a/v.txt?x=1 HTTP/1.1\r\n"
                       "Content-Type: text/html\r\n"
                       "Host: update.example:8080\r\n"
                       "Accept: text/html, */*\r\n"
                       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                       "Cookie: sid=42\r\n"
                       "Proxy-Authorization: Basic ZFxhbGljZTpwQHNz\r\n"
                       "\r\n");
    QTest::newRow("HEAD without credentials")
        << QByteArray("HEAD") << std::string()
        << std::string("HEAD http://update.example:8080/a/v.txt?x=1 HTTP/1.1\r\n"
                       "Content-Type: text/html\r\n"
                       "Host: update.example:8080\r\n"
                       "Accept: text/html, */*\r\n"
                       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                       "Cookie: sid=42\r\n"
                       "\r\n");
  }
  void plainRequestBytes() {
    QFETCH(QByteArray, method);
    QFETCH(std::string, user);
    HttpServer proxy;
    const std::string url = "http://update.example:8080/a/v.txt?x=1";
    // No body, so that the HEAD's reply leaves nothing after its head either.
    proxy.on(method.toStdString(), url,
             plain(response(200, "", {{"Set-Cookie", "sid=42; Path=/"}})));
    HttpClient client("update.example:8080");
    client.setProxyResolver(through(proxy.port(), user, "p@ss"));
    std::string body;
    std::int64_t length = 0;
    // The second request shows the cookie in its place and the connection kept.
    for (int i = 0; i < 2; ++i) {
      const HttpError e = method == "GET" ? client.get("/a/v.txt?x=1", body, 1024)
                                          : client.head("/a/v.txt?x=1", length);
      QCOMPARE(e, HttpError::None);
    }
    QCOMPARE(proxy.requests().size(), std::size_t{2});
    QTEST(proxy.requests()[1], "expected");
    QCOMPARE(proxy.connections(), 1);
    QCOMPARE(client.route().text(),
             std::string("proxy 127.0.0.1:" + std::to_string(proxy.port()) + " (test)"));
  }

  // CONNECT names the server with its port, in the request line and Host; the proxy's reply
  // decides, under the same limits as a server's, and its status line is kept for the log
  // (never the credentials).
  void tunnel_data() {
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<bool>("stall");
    QTest::addColumn<HttpError>("error");
    QTest::addColumn<std::string>("proxyStatus");
    auto row = [](const char* name, std::string reply, HttpError error, std::string status = "",
                  bool stall = false) { QTest::newRow(name) << reply << stall << error << status; };
    row("refused", response(403, "no"), HttpError::ProxyRefused, "HTTP/1.1 403 Forbidden");
    row("bad gateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
        HttpError::ProxyRefused, "HTTP/1.1 502 Bad Gateway");
    row("407 with credentials already sent",
        response(407, "who?", {{"Proxy-Authenticate", "Basic realm=\"x\""}}), HttpError::ProxyAuth,
        "HTTP/1.1 407 Proxy Authentication Required");
    row("control bytes in the status line", "HTTP/1.1 403 \x01gone\r\n\r\n",
        HttpError::ProxyRefused, "HTTP/1.1 403 ?gone");
    row("bytes after the 200", "HTTP/1.1 200 OK\r\n\r\nxyz", HttpError::Malformed);
    row("closed before replying", "", HttpError::Closed);
    row("a reply head that never ends", "HTTP/1.1 200 OK\r\n", HttpError::ReadTimeout, "", true);
    row("status line too long", "HTTP/1.1 200 " + std::string(20000, 'x'), HttpError::LineTooLong);
  }
  void tunnel() {
    QFETCH(std::string, reply);
    QFETCH(bool, stall);
    QFETCH(HttpError, error);
    QFETCH(std::string, proxyStatus);
    HttpServer proxy;
    Reply scripted = plain(reply);
    scripted.closeAfter = !stall;
    if (stall) {
      scripted.cutAfter = reply.size();
      scripted.stallAfterCut = true;
    }
    proxy.on("CONNECT", "update.example:443", scripted);
    HttpClient client("https://update.example");
    client.setReadTimeout(300ms);
    client.setProxyResolver(through(proxy.port(), "bob", "secret"));
    std::string body;
    QCOMPARE(client.get("/v.txt", body, 1024), error);
    QCOMPARE(proxy.requests().at(0), std::string("CONNECT update.example:443 HTTP/1.1\r\n"
                                                 "Host: update.example:443\r\n"
                                                 "Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n"
                                                 "\r\n"));
    QCOMPARE(proxy.requests().size(), std::size_t{1});
    QCOMPARE(client.lastDetail().proxyStatus, proxyStatus);
    QVERIFY(!contains(describe(error), "secret"));
    QVERIFY(!contains(client.route().text(), "secret") && !contains(client.route().text(), "bob"));
  }

  // A 407 to a plain request: with nothing to answer it (no authenticator on this system),
  // the request fails at once, whatever the proxy's page.
  void plainRequestRefusedAuthentication() {
    HttpServer proxy;
    proxy.on("GET", "http://update.example/v.txt",
             plain(response(407, std::string(5000, 'p'),
                            {{"Proxy-Authenticate", "Negotiate"}, {"Set-Cookie", "p=1"}})));
    HttpClient client("update.example");
    client.setProxyResolver(through(proxy.port()));
    std::string body;
    QCOMPARE(client.get("/v.txt", body, 1024), HttpError::ProxyAuth);
    QCOMPARE(client.lastDetail().proxyStatus,
             std::string("HTTP/1.1 407 Proxy Authentication Required"));
    QCOMPARE(proxy.requests().size(), std::size_t{1});
    QVERIFY(client.cookies().header("update.example", "/", {}).empty());
  }

  // A proxy that wants more than Basic: the platform's authenticator answers each 407 on the
  // same connection (its page read past and kept from the window), for as many legs as the
  // scheme takes and no more.
  void authenticatorLegs_data() {
    QTest::addColumn<bool>("https");
    QTest::addColumn<std::vector<std::string>>("replies");
    QTest::addColumn<int>("giveUpAt");
    QTest::addColumn<HttpError>("error");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("connections");
    const std::string first = response(
        407, "page one", {{"Proxy-Authenticate", "Negotiate"}, {"Proxy-Authenticate", "NTLM"}});
    const std::string second =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate Y2g=\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4\r\npage\r\n0\r\n\r\n";
    const std::string closing =
        response(407, "bye", {{"Proxy-Authenticate", "Negotiate"}, {"Connection", "close"}});
    const std::string ok = response(200, "2.0.1");
    QTest::newRow("plain: two legs, then the reply")
        << false << std::vector{first, second, ok} << 0 << HttpError::None << 3 << 1;
    QTest::newRow("tunnel: two legs, then refused")
        << true << std::vector{first, second, response(403, "")} << 0 << HttpError::ProxyRefused
        << 3 << 1;
    QTest::newRow("authenticator gives up")
        << false << std::vector{first, second, ok} << 2 << HttpError::ProxyAuth << 2 << 1;
    QTest::newRow("proxy never settles")
        << true << std::vector{first} << 0 << HttpError::ProxyAuth << 7 << 1;
    QTest::newRow("a 407 that closes: the next leg on a new connection")
        << false << std::vector{closing, ok} << 0 << HttpError::None << 2 << 2;
  }
  void authenticatorLegs() {
    QFETCH(bool, https);
    QFETCH(std::vector<std::string>, replies);
    QFETCH(int, giveUpAt);
    QFETCH(int, requests);
    HttpServer proxy;
    for (const std::string& reply : replies)
      proxy.on(https ? "CONNECT" : "GET",
               https ? "update.example:443" : "http://update.example/v.txt", plain(reply));
    HttpClient client(https ? "https://update.example" : "update.example");
    client.setProxyResolver(through(proxy.port()));
    std::vector<std::string> seen;
    std::vector<std::string> asked;
    client.setProxyAuthenticators([&](std::string_view host) {
      asked.emplace_back(host);
      return std::make_unique<ScriptedAuthenticator>(seen, giveUpAt);
    });
    std::vector<std::int64_t> told;
    HttpHooks hooks;
    hooks.workBegin = [&](std::int64_t expected) { told.push_back(expected); };
    client.setHooks(hooks);
    std::string body;
    QTEST(client.get("/v.txt", body, 1024), "error");
    QCOMPARE(proxy.requests().size(), std::size_t(requests));
    QTEST(proxy.connections(), "connections");
    QCOMPARE(asked, std::vector<std::string>{"127.0.0.1"});
    // Every challenge of the 407, in order.
    QCOMPARE(seen.front(),
             std::string(contains(replies.front(), "NTLM") ? "Negotiate|NTLM" : "Negotiate"));
    for (int i = 1; i < requests; ++i)
      QVERIFY2(contains(proxy.requests()[std::size_t(i)],
                        "\r\nProxy-Authorization: Negotiate leg" + std::to_string(i) + "\r\n"),
               proxy.requests()[std::size_t(i)].c_str());
    QVERIFY(!contains(proxy.requests()[0], "Proxy-Authorization"));
    // Only the update's own body reaches the window.
    QCOMPARE(told, body.empty() ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{5});
  }

  // A kept connection serves only its own route: a request on another goes its own way.
  void connectionFollowsRoute() {
    HttpServer proxy;
    proxy.on("GET", "http://" + origin_->host() + "/v.txt", plain(response(200, "via")));
    bool viaProxy = true;
    HttpClient client(origin_->host());
    client.setProxyResolver([&](std::string_view url) {
      return viaProxy ? through(proxy.port())(url) : net::ProxyRoute{};
    });
    std::string body;
    const int before = origin_->connections();
    QCOMPARE(client.get("/v.txt", body, 1024), HttpError::None);
    QCOMPARE(body, std::string("via"));
    viaProxy = false;
    QCOMPARE(client.get("/v.txt", body, 1024), HttpError::None);
    QCOMPARE(body, std::string("2.0.1"));
    QCOMPARE(client.route().text(), std::string("direct"));
    viaProxy = true;
    QCOMPARE(client.get("/v.txt", body, 1024), HttpError::None);
    QCOMPARE(body, std::string("via"));
    QCOMPARE(proxy.connections(), 2);
    QCOMPARE(origin_->connections(), before + 1);
  }

  // Through squid itself.
  void squid_data() {
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("authPort");
    QTest::addColumn<std::string>("user");
    QTest::addColumn<std::string>("password");
    QTest::addColumn<bool>("refusedPort");
    QTest::addColumn<HttpError>("error");
    auto row = [](const char* name, bool https, bool authPort, std::string user,
                  std::string password, HttpError error, bool refusedPort = false) {
      QTest::newRow(name) << https << authPort << user << password << refusedPort << error;
    };
    const std::string right = "right horse battery";
    row("plain HTTP", false, false, "", "", HttpError::None);
    row("HTTPS through CONNECT", true, false, "", "", HttpError::None);
    row("plain HTTP, Basic right", false, true, "alice", right, HttpError::None);
    row("HTTPS, Basic right", true, true, "alice", right, HttpError::None);
    row("plain HTTP, Basic wrong", false, true, "alice", "wrong", HttpError::ProxyAuth);
    row("HTTPS, Basic wrong", true, true, "alice", "wrong", HttpError::ProxyAuth);
    row("HTTPS, no credentials", true, true, "", "", HttpError::ProxyAuth);
    row("CONNECT to a port squid refuses", true, false, "", "", HttpError::ProxyRefused, true);
  }
  void squid() {
    QFETCH(bool, https);
    QFETCH(bool, authPort);
    QFETCH(std::string, user);
    QFETCH(std::string, password);
    QFETCH(bool, refusedPort);
    QFETCH(HttpError, error);
    HttpServer& origin = https && !refusedPort ? *tlsOrigin_ : *origin_;
    const std::string host =
        (https ? "https://127.0.0.1:" : "127.0.0.1:") + std::to_string(origin.port());
    auto client = std::make_unique<HttpClient>(host);
    client->setTlsTrust(pki_->caPem());
    client->setProxyResolver(
        through(authPort ? squid_->authPort() : squid_->openPort(), user, password));
    const std::string logged =
        https ? "CONNECT 127.0.0.1:" + std::to_string(origin.port())
              : "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/v.txt";
    const std::size_t loggedBefore = count(squid_->accessLog(), logged);
    const std::size_t before = origin.requests().size();
    std::string body;
    QCOMPARE(client->get("/v.txt", body, 1024), error);
    if (error != HttpError::None) {
      QCOMPARE(origin.requests().size(), before);
      const HttpDetail& detail = client->lastDetail();
      QVERIFY(!detail.proxyStatus.empty());
      QVERIFY(password.empty() || !contains(detail.proxyStatus, password));
      // The log names the proxy, and tells a refused password from none sent.
      QVERIFY2(detail.proxy.starts_with("proxy 127.0.0.1:"), detail.proxy.c_str());
      QVERIFY(password.empty() || !contains(detail.proxy, password));
      if (error == HttpError::ProxyAuth) QCOMPARE(detail.proxyCredentialsSent, !user.empty());
      return;
    }
    QCOMPARE(body, std::string("2.0.1"));
    // What reached the server is an origin-form request with our own headers, and nothing
    // meant for the proxy.
    QCOMPARE(origin.requests().size(), before + 1);
    const std::string got = origin.requests().back();
    QVERIFY2(got.starts_with("GET /v.txt HTTP/1.1\r\n"), got.c_str());
    QVERIFY(contains(got, "Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"));
    QVERIFY(contains(got, kUserAgent));
    QVERIFY(!contains(got, "Proxy-Authorization"));
    // squid logs a tunnel when it closes.
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(count(squid_->accessLog(), logged), loggedBefore + 1, 3000);
  }

  // A proxy that isn't there: the failure names it, not the server behind it.
  void deadProxyIsNamed() {
    std::uint16_t port = 0;
    {
      HttpServer closed;  // a port just free again, where nothing listens any more
      port = closed.port();
    }
    HttpClient client(origin_->host());
    client.setProxyResolver(through(port));
    std::string body;
    QCOMPARE(client.get("/v.txt", body, 1024), HttpError::Connect);
    QCOMPARE(client.lastDetail().proxy, "proxy 127.0.0.1:" + std::to_string(port) + " (test)");
    // Direct, nothing is said of a proxy.
    HttpClient direct("127.0.0.1:" + std::to_string(port));
    QCOMPARE(direct.get("/v.txt", body, 1024), HttpError::Connect);
    QVERIFY(direct.lastDetail().proxy.empty());
  }

  // The user's own settings: no_proxy sends a host straight past the proxy named for it.
  void environmentBypass() {
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(squid_->openPort());
    qputenv("http_proxy", QByteArray::fromStdString(proxyUrl));
    qunsetenv("all_proxy");
    qunsetenv("ALL_PROXY");
    qunsetenv("NO_PROXY");
    origin_->on("GET", "/env.txt", plain(response(200, "2.0.1")));
    const std::string line = "GET http://" + origin_->host() + "/env.txt";
    for (const char* noProxy : {"", "localhost,127.0.0.0/8"}) {
      qputenv("no_proxy", noProxy);
      const bool bypassed = *noProxy != '\0';
      const std::size_t logged = count(squid_->accessLog(), line);
      {
        HttpClient client(origin_->host());
        client.setProxyResolver(net::systemProxyFor);
        std::string body;
        QCOMPARE(client.get("/env.txt", body, 1024), HttpError::None);
        QCOMPARE(body, std::string("2.0.1"));
        QCOMPARE(client.route().text(),
                 bypassed
                     ? std::string("direct (no_proxy)")
                     : "proxy 127.0.0.1:" + std::to_string(squid_->openPort()) + " (http_proxy)");
      }
      // squid writes its line as the request ends; give it a moment before "no line".
      if (bypassed) QTest::qWait(300);
      QTRY_COMPARE_WITH_TIMEOUT(count(squid_->accessLog(), line), logged + (bypassed ? 0 : 1),
                                3000);
    }
    qunsetenv("http_proxy");
    qunsetenv("no_proxy");
  }

  void cleanupTestCase() {
    squid_.reset();
    origin_.reset();
    tlsOrigin_.reset();
  }
};

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
