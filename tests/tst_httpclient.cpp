// The HTTP client against the scripted loopback server: request bytes, cookies, connection
// reuse, failures, body framing, work notifications and message pumping.
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/uniquehandle.h"
#include "httpserver.h"
#include "net/httpclient.h"
#include "net/netsocket.h"

using pelmora::HttpClient;
using pelmora::HttpError;
using pelmora::Pace;
using pelmora::testing::HttpServer;
using pelmora::testing::pattern;
using pelmora::testing::plain;
using pelmora::testing::Reply;
using pelmora::testing::response;
using pelmora::testing::trickle;
using namespace std::chrono_literals;

// These specialisations let addColumn and QFETCH carry the three types through QVariant. They
// stand outside every namespace because Q_DECLARE_METATYPE has to be used there, and ahead of the
// first test that names the types in a column.
Q_DECLARE_METATYPE(pelmora::testing::Reply)
Q_DECLARE_METATYPE(pelmora::HttpError)
Q_DECLARE_METATYPE(pelmora::Pace)

namespace {

// versionRequest() spells this path out again inside its literal, so a change here has to be made
// there too.
const std::string kVersionPath = "/pelmora/versioninfo.asp";
const std::string kExePath = "/pelmora/pelmora.exe";

// Records what the client tells its hooks.
struct Recorder {
  // One entry for each workBegin call: the announced body length, or 0 when the reply doesn't give
  // one.
  std::vector<std::int64_t> begins;
  // Running totals of body bytes, not block sizes: framing() expects them to rise strictly and the
  // last to equal the body's length.
  std::vector<std::int64_t> works;
  int pumps = 0;

  // The lambdas hold `this`, so a Recorder must not move or go away while its client can still run
  // a request. The fourth hook, the question whether to cancel, stays empty here; the tests that
  // need it set their own hooks.
  void attach(HttpClient& client) {
    client.setHooks({[this](std::int64_t expected) { begins.push_back(expected); },
                     [this](std::int64_t count) { works.push_back(count); }, [this] { ++pumps; },
                     nullptr});
  }
};

// Keeps what a body sink is given; refuses at a chosen call, or throws there.
struct RecordingSink : pelmora::BodySink {
  // Lengths passed to begin(), with -1 for a body whose length the reply doesn't tell.
  std::vector<std::int64_t> announced;
  // Sizes of the accepted writes; a refused one leaves no entry.
  std::vector<std::size_t> blocks;
  std::string body;
  int refuseAt = -1;  // 0: the begin() call, n: the n-th write()
  // Takes effect at the call chosen by refuseAt, so without a refuseAt of 0 or more it does
  // nothing.
  bool throwInstead = false;
  // Counts begin() and write() together, the refused call included. After a refusal at n it must
  // read n + 1; anything higher means the client went on calling.
  int calls = 0;

  // The length is noted before accept() is asked, so it is on record even when the body is
  // refused.
  bool begin(std::int64_t length) override {
    announced.push_back(length);
    return accept();
  }
  // accept() comes first, so a refused block adds nothing to `blocks` or `body`.
  bool write(std::span<const char> bytes) override {
    if (!accept()) return false;
    blocks.push_back(bytes.size());
    body.append(bytes.data(), bytes.size());
    return true;
  }

 private:
  // The old count is compared and then raised, so begin() is call 0. With refuseAt 2, begin() sees
  // 0, the first write 1, and the second write 2 and is refused, leaving `calls` at 3. The default
  // -1 matches no call. Calls after the refused one would be accepted again, which is how a client
  // that doesn't stop gets noticed.
  bool accept() {
    if (calls++ != refuseAt) return true;
    if (throwInstead) throw std::runtime_error("disk full");
    return false;
  }
};

std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    char size[32];
    // Chunk sizes are hexadecimal on the wire. A 64-bit size needs at most 16 digits, so the
    // buffer has ample room for them, the line end and the terminator.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  // The zero-size chunk ends the data and the empty line ends the trailer. These are 5 bytes, a
  // count that the "chunked body cut short" row relies on.
  return out + "0\r\n\r\n";
}

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
  // The address is bound with port 0, so the kernel picks a free port, and getsockname() reads
  // back which. The socket is closed without listen(), so a connect to that port is refused at
  // once instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is in network byte order in the structure; callers want the plain number for a host
  // string.
  return ntohs(address.sin_port);
}

// The version check's request to `host`, byte for byte.
std::string versionRequest(const std::string& host) {
  // The order of the lines and the empty line at the end count, as the tests compare the whole
  // string. There is no Cookie line, so this fits a client that has no cookie to send yet.
  return "GET /pelmora/versioninfo.asp HTTP/1.1\r\n"
         "Content-Type: text/html\r\n"
         "Host: " + host + "\r\n"
         "Accept: text/html, */*\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n";
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot named with _data fills the
// table for the slot of the same name, which then runs once per row with QFETCH reading the
// columns by name and type.
class TestHttpClient : public QObject {
  Q_OBJECT

 private slots:
  void requestBytes();
  void requestHeadBuilder();
  void cookieOnLaterRequests();
  void oneConnectionForThreeRequests();
  void connectionReplaced_data();
  void connectionReplaced();
  void retriesOnceWhenKeptConnectionDrops();
  void noResendAfterPartOfReply();
  void connectTimeout();
  void slowNameLookup_data();
  void slowNameLookup();
  void unreachable_data();
  void unreachable();
  void failures_data();
  void failures();
  void trickled_data();
  void trickled();
  void hookThrows_data();
  void hookThrows();
  void framing_data();
  void framing();
  void sinkStops_data();
  void sinkStops();
  void memoryForms();
  void pumpsWhileReplyIsDelayed();
  void pumpsPerBlockWhenNotOnlyIdle();
  void resumedRequest();
  void cancelledAtTheNextPump_data();
  void cancelledAtTheNextPump();
};

void TestHttpClient::requestBytes() {
  HttpServer server;
  server.on("GET", kVersionPath, plain(response(200, "1.0.0.2")));
  // The blanks around the number are deliberate: the client has to trim the value before reading
  // it. The final `false` keeps response() from adding a Content-Length of its own.
  server.on("HEAD", kExePath, plain(response(200, "", {{"Content-Length", " 1572864 "}}, false)));
  HttpClient client(server.host());
  Recorder recorder;
  recorder.attach(client);

  std::string body;
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::None);
  QCOMPARE(body, std::string("1.0.0.2"));
  // Taken between the two requests, so that the later comparison shows the HEAD added no work
  // notification, however many the GET made.
  const std::size_t worksAfterGet = recorder.works.size();
  std::int64_t length = 0;
  QCOMPARE(client.head(kExePath, length), HttpError::None);
  QCOMPARE(length, std::int64_t{1572864});
  QCOMPARE(recorder.begins.size(), std::size_t{1});  // the HEAD reply brings none
  QCOMPARE(recorder.works.size(), worksAfterGet);

  const auto requests = server.requests();
  QCOMPARE(requests.size(), std::size_t{2});
  QCOMPARE(requests[0], versionRequest(server.host()));
  QCOMPARE(requests[1], "HEAD /pelmora/pelmora.exe HTTP/1.1\r\n"
                        "Content-Type: text/html\r\n"
                        "Host: " + server.host() + "\r\n"
                        "Accept: text/html, */*\r\n"
                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                        "\r\n");

  // Absent Content-Length on HEAD: -1.
  server.on("HEAD", "/none", plain(response(200, "", {}, false)));
  // `length` still holds 1572864 from the earlier HEAD, so -1 can only come from this call.
  QCOMPARE(client.head("/none", length), HttpError::None);
  QCOMPARE(length, std::int64_t{-1});
}

void TestHttpClient::requestHeadBuilder() {
  // The port is left out when it equals the scheme's default, which is 80 unless a third argument
  // says otherwise.
  QCOMPARE(pelmora::hostHeader("updates.example.com", 80), std::string("updates.example.com"));
  QCOMPARE(pelmora::hostHeader("updates.example.com", 8080),
           std::string("updates.example.com:8080"));
  QCOMPARE(pelmora::hostHeader("updates.example.com", 443, 443),
           std::string("updates.example.com"));
  // Port 80 has to be written when the default is 443: what counts is the default passed in, not
  // whether the port is a well-known one.
  QCOMPARE(pelmora::hostHeader("updates.example.com", 80, 443),
           std::string("updates.example.com:80"));
  // The path goes out as given, and the cookie last.
  QCOMPARE(pelmora::requestHead("GET", "/a b%/c.exe", "h", "x=1; y=2"),
           std::string("GET /a b%/c.exe HTTP/1.1\r\n"
                       "Content-Type: text/html\r\n"
                       "Host: h\r\n"
                       "Accept: text/html, */*\r\n"
                       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                       "Cookie: x=1; y=2\r\n"
                       "\r\n"));
  // Only the request for the rest of a download carries Range and If-Range, after the
  // fixed lines and before the cookie.
  const pelmora::HttpResume resume{.from = 314573, .validator = "\"5f2a-1c\""};
  // `from` becomes an open-ended range, bytes=314573-, which asks for everything from that offset
  // on. The validator already contains its quotes and goes out unchanged.
  QCOMPARE(pelmora::requestHead("GET", "/pelmora/pelmora.exe", "h", "x=1", &resume),
           std::string("GET /pelmora/pelmora.exe HTTP/1.1\r\n"
                       "Content-Type: text/html\r\n"
                       "Host: h\r\n"
                       "Accept: text/html, */*\r\n"
                       "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                       "Range: bytes=314573-\r\n"
                       "If-Range: \"5f2a-1c\"\r\n"
                       "Cookie: x=1\r\n"
                       "\r\n"));
}

void TestHttpClient::cookieOnLaterRequests() {
  HttpServer server;
  // Four cookies, of which two come back. "sid" and "dir" have a path that covers the second
  // request, and "dir" also shows that the header and attribute names are matched without regard
  // to case. "nopath" has no Path attribute and isn't sent, and "gone" is expired by its Max-Age
  // of 0.
  server.on("GET", kVersionPath,
            plain(response(200, "1.0.0.2",
                           {{"Set-Cookie", "sid=abc; Path=/"},
                            {"Set-Cookie", "nopath=1"},
                            {"set-cookie", "dir=7; path=/pelmora/"},
                            {"Set-Cookie", "gone=1; Path=/; Max-Age=0"}})));
  server.on("HEAD", kExePath, plain(response(200, "", {{"Content-Length", "10"}}, false)));
  HttpClient client(server.host());
  std::string body;
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::None);
  std::int64_t length = 0;
  QCOMPARE(client.head(kExePath, length), HttpError::None);
  const auto requests = server.requests();
  QCOMPARE(requests.size(), std::size_t{2});
  // The cookies arrive with the first reply, so the first request must be the plain one.
  QCOMPARE(requests[0], versionRequest(server.host()));
  // The kept cookies share one Cookie line, in the order in which they were received, after the
  // fixed lines.
  QCOMPARE(requests[1], "HEAD /pelmora/pelmora.exe HTTP/1.1\r\n"
                        "Content-Type: text/html\r\n"
                        "Host: " + server.host() + "\r\n"
                        "Accept: text/html, */*\r\n"
                        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                        "Cookie: sid=abc; dir=7\r\n"
                        "\r\n");
}

void TestHttpClient::oneConnectionForThreeRequests() {
  HttpServer server;
  server.on("GET", kVersionPath, plain(response(200, "1.0.0.2")));
  // A HEAD reply announces a length but brings no body. A client that waited for those 5 bytes
  // would stall, or take them from the next reply on the same connection.
  server.on("HEAD", kExePath, plain(response(200, "", {{"Content-Length", "5"}}, false)));
  server.on("GET", kExePath, plain(response(200, "MZexe")));
  HttpClient client(server.host());
  std::string body;
  std::int64_t length = 0;
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::None);
  QCOMPARE(client.head(kExePath, length), HttpError::None);
  QCOMPARE(client.get(kExePath, body, 1000), HttpError::None);
  QCOMPARE(body, std::string("MZexe"));
  // A single connection shows that each reply was read exactly to its end, as the next one could
  // not be parsed otherwise.
  QCOMPARE(server.connections(), 1);
}

void TestHttpClient::connectionReplaced_data() {
  QTest::addColumn<Reply>("first");
  QTest::addColumn<QByteArray>("firstBody");

  // The capital in "Close" checks that the value is compared without regard to case.
  QTest::newRow("Connection: close")
      << plain(response(200, "one", {{"Connection", "Close"}})) << QByteArray("one");
  QTest::newRow("Proxy-Connection: close")
      << plain(response(200, "one", {{"Proxy-Connection", "close"}})) << QByteArray("one");
  // Nothing in this reply announces the close, so the client finds out by itself that the kept
  // connection is gone.
  Reply closes = plain(response(200, "one"));
  closes.closeAfter = true;
  QTest::newRow("server closes after the reply") << closes << QByteArray("one");
  // With neither a length nor chunks, the end of the connection is the end of the body, so nothing
  // is left to reuse.
  Reply untilClose = plain(response(200, "one", {}, false));
  untilClose.closeAfter = true;
  untilClose.piece = 20000;
  untilClose.pieceDelay = 5ms;
  QTest::newRow("body until close") << untilClose << QByteArray("one");
  // Both framings are present. The body is read as chunked, and the connection is given up
  // although the reply was complete.
  QTest::newRow("chunked together with Content-Length")
      << plain(
             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\none\r\n0\r\n\r\n")
      << QByteArray("one");
}

void TestHttpClient::connectionReplaced() {
  QFETCH(Reply, first);
  QFETCH(QByteArray, firstBody);
  HttpServer server;
  server.on("GET", "/first", first);
  server.on("GET", "/second", plain(response(200, "two")));
  HttpClient client(server.host());
  std::string body;
  QCOMPARE(client.get("/first", body, 1000), HttpError::None);
  QCOMPARE(QByteArray::fromStdString(body), firstBody);
  QCOMPARE(client.get("/second", body, 1000), HttpError::None);
  QCOMPARE(body, std::string("two"));
  // One connection per request: the second request must succeed on a new one, without the caller
  // noticing the change.
  QCOMPARE(server.connections(), 2);
}

void TestHttpClient::retriesOnceWhenKeptConnectionDrops() {
  HttpServer server;
  server.on("GET", "/a", plain(response(200, "a")));
  Reply dropped = plain(response(200, "lost"));
  dropped.cutAfter = 0;  // closes the kept connection without a byte
  // Two replies are scripted for the same path and are used in turn: the dropped one for the first
  // attempt, the good one for the resend.
  server.on("GET", "/b", dropped);
  server.on("GET", "/b", plain(response(200, "b")));
  HttpClient client(server.host());
  std::string body;
  QCOMPARE(client.get("/a", body, 100), HttpError::None);
  QCOMPARE(client.get("/b", body, 100), HttpError::None);
  QCOMPARE(body, std::string("b"));
  // That is /a, /b on the kept connection, and /b again on a new one.
  QCOMPARE(server.requests().size(), std::size_t{3});
  QCOMPARE(server.connections(), 2);
}

// A kept connection that breaks after part of the reply came is not retried: the request may
// have been acted on, and the part already seen would be mixed with a second reply.
void TestHttpClient::noResendAfterPartOfReply() {
  HttpServer server;
  server.on("GET", "/a", plain(response(200, "a")));
  Reply broken = plain(response(200, "lost"));
  broken.cutAfter = 9;  // "HTTP/1.1 ", then the server closes
  server.on("GET", "/b", broken);
  // This reply is there to expose a resend: a client that tried again would get it and report
  // success instead of Closed.
  server.on("GET", "/b", plain(response(200, "b")));
  HttpClient client(server.host());
  std::string body;
  QCOMPARE(client.get("/a", body, 100), HttpError::None);
  QCOMPARE(client.get("/b", body, 100), HttpError::Closed);
  // /a and /b, once each.
  QCOMPARE(server.requests().size(), std::size_t{2});
  QCOMPARE(server.connections(), 1);
}

// A listener whose accept queue is full drops further connection requests, so a connect
// waits until the client's limit.
void TestHttpClient::connectTimeout() {
  // UniqueFd closes the socket even when a QCOMPARE below returns from the test early.
  pelmora::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  QCOMPARE(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The smallest backlog, and nothing ever calls accept(), so a few connections fill the queue for
  // good.
  QCOMPARE(::listen(listener.get(), 0), 0);
  QCOMPARE(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The fillers have to stay open until the test ends, because the queue must still be full when
  // the client connects. They are non-blocking, so that those which find no room don't hold up the
  // test itself.
  std::vector<pelmora::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  HttpClient client("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  // Short enough for a quick test, yet long enough for several pumps during the wait.
  client.setConnectTimeout(500ms);
  Recorder recorder;
  recorder.attach(client);
  QElapsedTimer timer;
  timer.start();
  std::string body;
  QCOMPARE(client.get("/", body, 100), HttpError::ConnectTimeout);
  // 50 ms below the limit, to allow for timer granularity. An early return would mean the connect
  // had failed for another reason than the limit.
  QVERIFY(timer.elapsed() >= 450);
  // The client must wait in slices and pump between them; one blocking connect would leave the
  // count too low.
  QVERIFY2(recorder.pumps >= 3, qPrintable(QString::number(recorder.pumps)));
}

void TestHttpClient::slowNameLookup_data() {
  QTest::addColumn<QString>("name");  // of the server, or of the proxy when `viaProxy`
  QTest::addColumn<bool>("viaProxy");
  QTest::addColumn<int>("lookupMs");        // how long the name server takes to answer
  QTest::addColumn<bool>("exists");         // ... whether it finds the name
  QTest::addColumn<int>("connectLimitMs");  // the client's connect limit
  QTest::addColumn<int>("cancelFrom");  // the cancelled hook says yes from this pump on; 0: never
  QTest::addColumn<HttpError>("expected");
  QTest::addColumn<int>("minPumps");
  QTest::addColumn<int>("minMs");  // the call takes at least this long ...
  QTest::addColumn<int>("maxMs");  // ... and at most this (loose, for the sanitizers)
  QTest::addColumn<int>("asked");  // lookups that reached the name server
  const QString name = QStringLiteral("update.pelmora.test");
  // The lookup takes 800 ms of a 30 s limit, so the request succeeds. The call must last at least
  // 750 ms, which shows that it did wait for the answer, and pump 4 times or more meanwhile.
  QTest::newRow("a slow name server: the window is pumped meanwhile")
      << name << false << 800 << true << 30000 << 0 << HttpError::None << 4 << 750 << 10000 << 1;
  QTest::newRow("a slow proxy name: the same")
      << QStringLiteral("proxy.pelmora.test") << true << 800 << true << 30000 << 0
      << HttpError::None << 4 << 750 << 10000 << 1;
  // The hook says yes from the second pump on. The lookup would take 5 s, so a return within 2 s
  // shows that the client doesn't wait for it to finish.
  QTest::newRow("a close during the lookup ends the call at the next pump")
      << name << false << 5000 << true << 30000 << 2 << HttpError::Cancelled << 2 << 0 << 2000 << 1;
  // The limit of 600 ms runs out while the name server is still busy, and the result is the same
  // as for a connect that takes too long. Resolve is kept for names that can't be resolved.
  QTest::newRow("a lookup past the connect limit: no connection within it")
      << name << false << 5000 << true << 600 << 0 << HttpError::ConnectTimeout << 3 << 550 << 2500
      << 1;
  QTest::newRow("a name that doesn't exist")
      << name << false << 0 << false << 30000 << 0 << HttpError::Resolve << 0 << 0 << 2000 << 1;
  // The name server would take 5 s here, so the 2 s bound and the 0 lookups both catch a client
  // that asks it for a literal.
  QTest::newRow("an address literal asks no name server")
      << QStringLiteral("127.0.0.1") << false << 5000 << true << 30000 << 0 << HttpError::None << 0
      << 0 << 2000 << 0;
}

// A silent name server holds a lookup for seconds. The window is pumped meanwhile, a close
// is honoured, and the connect limit bounds the lookup with the connect.
void TestHttpClient::slowNameLookup() {
  QFETCH(QString, name);
  QFETCH(bool, viaProxy);
  QFETCH(int, lookupMs);
  QFETCH(bool, exists);
  QFETCH(int, connectLimitMs);
  QFETCH(int, cancelFrom);
  QFETCH(HttpError, expected);
  QFETCH(int, minPumps);
  QFETCH(int, minMs);
  QFETCH(int, maxMs);
  QFETCH(int, asked);
  HttpServer server;
  server.on("GET", "/ok", plain(response(200, "fine")));
  // A proxy is sent the whole URL as the request target, so the reply for the proxied row is filed
  // under that.
  server.on("GET", "http://origin.pelmora.test/ok", plain(response(200, "fine")));
  // The lookup's thread may outlive this test: what it uses it owns.
  const auto questions = std::make_shared<std::atomic<int>>(0);
  // The function gets a name and returns its address, or nullopt when there is none. Everything is
  // captured by value, the counter through a shared pointer, since a lookup the client has given
  // up may still be sleeping here after the test has returned.
  pelmora::net::setNameServerForTests(
      [questions, lookupMs, exists](const std::string&) -> std::optional<std::string> {
        // Counted before the sleep, so a lookup that the client gives up on is counted as well.
        ++*questions;
        std::this_thread::sleep_for(std::chrono::milliseconds(lookupMs));
        if (!exists) return std::nullopt;
        return "127.0.0.1";
      });
  // Undoes the setting on every way out, including the early return of a failed QCOMPARE or
  // QVERIFY2. Otherwise the later tests would look up names through this function.
  struct Restore {
    ~Restore() { pelmora::net::setNameServerForTests({}); }
  } restore;

  const std::string port = std::to_string(server.port());
  // The conditional covers the whole rest of the expression: the port is appended to the direct
  // name, not to the origin behind the proxy, whose port is the default.
  HttpClient client(viaProxy ? "origin.pelmora.test" : name.toStdString() + ":" + port);
  if (viaProxy) {
    // `name` and `server` are captured by reference; both are declared before the client and so
    // outlive it. The origin name isn't looked up on this side, which is why the proxy row still
    // expects one lookup.
    client.setProxyResolver([&name, &server](std::string_view) {
      return pelmora::net::ProxyRoute{
          pelmora::net::ProxyServer{name.toStdString(), server.port(), "", ""}, "test"};
    });
  }
  client.setConnectTimeout(std::chrono::milliseconds(connectLimitMs));
  int pumps = 0;
  // The cancelled hook answers from the pump count, so a cancellation depends on pumps and not on
  // the clock. With cancelFrom 0 it says no throughout.
  client.setHooks(
      {nullptr, nullptr, [&] { ++pumps; }, [&] { return cancelFrom > 0 && pumps >= cancelFrom; }});
  QElapsedTimer timer;
  timer.start();
  std::string body;
  QCOMPARE(client.get("/ok", body, 100), expected);
  const qint64 took = timer.elapsed();
  QVERIFY2(took >= minMs && took <= maxMs, qPrintable(QString::number(took)));
  QVERIFY2(pumps >= minPumps, qPrintable(QString::number(pumps)));
  QCOMPARE(questions->load(), asked);
  if (expected == HttpError::None) QCOMPARE(body, std::string("fine"));
  // Each failing row ends before a connection is made, so the server must have seen none.
  if (expected != HttpError::None) QCOMPARE(server.connections(), 0);
}

void TestHttpClient::unreachable_data() {
  QTest::addColumn<QString>("host");
  QTest::addColumn<HttpError>("expected");
  // closedPort() runs while the table is being built, before the first row is tested.
  QTest::newRow("refused port") << QStringLiteral("127.0.0.1:%1").arg(closedPort())
                                << HttpError::Connect;
  QTest::newRow("empty host") << QString() << HttpError::Resolve;
  // Ports end at 65535. A number beyond that is refused as part of the address, with Resolve, and
  // not cut down to 16 bits.
  QTest::newRow("port out of range") << QStringLiteral("127.0.0.1:70000") << HttpError::Resolve;
  // The top-level name "invalid" is reserved and is not given out, so the lookup has to fail.
  QTest::newRow("unknown name") << QStringLiteral("no-such-host.invalid") << HttpError::Resolve;
  QTest::newRow("https:// without a host") << QStringLiteral("https://") << HttpError::Resolve;
  QTest::newRow("https:// with a port out of range")
      << QStringLiteral("https://127.0.0.1:70000") << HttpError::Resolve;
  // The scheme is recognised in capitals too. The refusal comes from the TCP connect, before any
  // TLS exchange could begin, so the result is the same as for plain HTTP.
  QTest::newRow("HTTPS:// to a refused port")
      << QStringLiteral("HTTPS://127.0.0.1:%1").arg(closedPort()) << HttpError::Connect;
}

void TestHttpClient::unreachable() {
  QFETCH(QString, host);
  QFETCH(HttpError, expected);
  HttpClient client(host.toStdString());
  std::string body;
  QCOMPARE(client.get("/", body, 100), expected);
  // Starts at 0 so that the check below shows head() setting -1 on failure, not leaving the
  // variable alone.
  std::int64_t length = 0;
  QCOMPARE(client.head("/", length), expected);
  QCOMPARE(length, std::int64_t{-1});
}

void TestHttpClient::failures_data() {
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<qulonglong>("maxBody");
  QTest::addColumn<HttpError>("expected");

  const std::string kilobyte = pattern(1000);
  QTest::newRow("404") << plain(response(404, "no")) << 100ull << HttpError::Status;
  QTest::newRow("500") << plain(response(500, "no")) << 100ull << HttpError::Status;
  // Redirects aren't followed: a 302 is reported like any other unwanted status.
  QTest::newRow("302 with Location")
      << plain(response(302, "", {{"Location", "http://elsewhere/"}})) << 100ull
      << HttpError::Status;
  // A Location header turns even a 200 into a Status failure, and its name is matched in lower
  // case as well.
  QTest::newRow("200 with Location")
      << plain(response(200, "x", {{"location", "/x"}})) << 100ull << HttpError::Status;
  QTest::newRow("304") << plain(response(304, "", {}, false)) << 100ull << HttpError::Status;
  QTest::newRow("unreadable status line")
      << plain("garbage\r\n\r\n") << 100ull << HttpError::Malformed;
  QTest::newRow("header line too long")
      << plain(response(200, "x", {{"X-Long", std::string(16400, 'a')}})) << 100ull
      << HttpError::LineTooLong;
  // The server stalls after the bytes: a client that kept waiting for a line end would run
  // into the read limit instead of refusing the line.
  Reply noLineEnd = plain(std::string(40000, 'H'));
  // The stall sets in where the reply is cut, so cutAfter must be less than the whole length. One
  // byte held back is enough.
  noLineEnd.stallAfterCut = true;
  noLineEnd.cutAfter = noLineEnd.bytes.size() - 1;
  QTest::newRow("head without any line end") << noLineEnd << 100ull << HttpError::LineTooLong;
  Reply endlessHeader = plain("HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a'));
  // In pieces of 1000 bytes the line grows over many receives. The limit must apply to the line
  // gathered so far, not to what one receive brings.
  endlessHeader.piece = 1000;
  endlessHeader.stallAfterCut = true;
  endlessHeader.cutAfter = endlessHeader.bytes.size() - 1;
  QTest::newRow("header line without end, in pieces")
      << endlessHeader << 100ull << HttpError::LineTooLong;
  // The lines are short, so it is their number that fails and not the length of one of them.
  std::vector<std::pair<std::string, std::string>> many(101, {"X-Many", "1"});
  QTest::newRow("too many headers")
      << plain(response(200, "x", many)) << 100ull << HttpError::TooManyHeaders;
  Reply silent = plain(response(200, "x"));
  silent.cutAfter = 0;
  QTest::newRow("closed before any reply") << silent << 100ull << HttpError::Closed;
  Reply inHead = plain(response(200, "x"));
  // The 12 bytes are "HTTP/1.1 200": a readable status, but no end of the line.
  inHead.cutAfter = 12;
  QTest::newRow("closed inside the head") << inHead << 100ull << HttpError::Closed;
  Reply cut = plain(response(200, kilobyte));
  // 900 of the announced 1000 bytes arrive. maxBody is 10000 in this row, so the size limit can't
  // be what ends it.
  cut.cutAfter = cut.bytes.size() - 100;
  QTest::newRow("body cut short") << cut << 10000ull << HttpError::Closed;
  Reply cutChunked = plain(chunked(kilobyte, 300));
  // Only the closing 5 bytes are missing. The data came in full, but without the last chunk the
  // client can't know that and must report Closed.
  cutChunked.cutAfter = cutChunked.bytes.size() - 5;
  QTest::newRow("chunked body cut short") << cutChunked << 10000ull << HttpError::Closed;
  QTest::newRow("bad chunk size")
      << plain("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")
      << 100ull << HttpError::Malformed;
  // Each limit of the chunked coding keeps its own failure across the client's boundary.
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The value is just 3; the row fails on the number of digits, leading zeros included. Sixteen
  // hexadecimal digits already fill 64 bits.
  QTest::newRow("chunk size of 17 digits")
      << plain(chunkedHead + "00000000000000003\r\nabc\r\n0\r\n\r\n") << 100ull
      << HttpError::ChunkSizeTooLong;
  // 5000 bytes of extension are too many, while trickled_data() uses 4000 as an amount within the
  // limit. Changing that limit can affect both tables.
  QTest::newRow("chunk extensions too large")
      << plain(chunkedHead + "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n") << 100ull
      << HttpError::ChunkExtensionTooLarge;
  // The 3 bytes of data are fine and complete; the failure comes from what follows the last chunk.
  // The 4000 bytes in trickled_data() stay within this limit.
  QTest::newRow("trailer too large")
      << plain(chunkedHead + "3\r\nabc\r\n0\r\nX-T: " + std::string(17000, 't') + "\r\n\r\n")
      << 100ull << HttpError::TrailerTooLarge;
  Reply stallHead = plain(response(200, "x"));
  stallHead.cutAfter = 5;
  stallHead.stallAfterCut = true;
  QTest::newRow("stall in the head: read timeout") << stallHead << 100ull << HttpError::ReadTimeout;
  // Each byte comes 20 ms after the last, far inside the 300 ms set in failures(), but the 40
  // padding bytes alone take 800 ms. The read limit therefore has to cover the head as a whole and
  // not start again with each byte. The variable hides the helper function of the same name from
  // here on.
  Reply trickle = plain(response(200, "x", {{"X-Padding", std::string(40, 'p')}}));
  trickle.piece = 1;
  trickle.pieceDelay = 20ms;
  QTest::newRow("head trickled a byte at a time: read timeout")
      << trickle << 100ull << HttpError::ReadTimeout;
  Reply stallBody = plain(response(200, kilobyte));
  stallBody.cutAfter = stallBody.bytes.size() - 10;
  stallBody.stallAfterCut = true;
  QTest::newRow("stall in the body: read timeout")
      << stallBody << 10000ull << HttpError::ReadTimeout;
  // The server stalls after the head: only an immediate refusal passes within the limit.
  Reply announced = plain(response(200, kilobyte));
  // Exactly the head is sent. The announced 1000 bytes are one more than the 999 allowed, so the
  // client has to refuse on the header alone.
  announced.cutAfter = announced.bytes.size() - kilobyte.size();
  announced.stallAfterCut = true;
  QTest::newRow("announced length over the limit")
      << announced << 999ull << HttpError::BodyTooLarge;
  // No length is announced, so the limit has to be checked while the data comes in: the third
  // chunk of 1000 crosses 2500. The stall near the end makes a client that reads on to the end
  // fail with ReadTimeout instead.
  Reply overChunked = plain(chunked(pattern(5000), 1000));
  overChunked.cutAfter = overChunked.bytes.size() - 10;
  overChunked.stallAfterCut = true;
  QTest::newRow("chunked body over the limit") << overChunked << 2500ull << HttpError::BodyTooLarge;
  Reply overUntilClose = plain(response(200, pattern(5000), {}, false));
  overUntilClose.cutAfter = overUntilClose.bytes.size() - 10;
  overUntilClose.stallAfterCut = true;
  QTest::newRow("body until close over the limit")
      << overUntilClose << 2500ull << HttpError::BodyTooLarge;
}

void TestHttpClient::failures() {
  QFETCH(Reply, reply);
  QFETCH(qulonglong, maxBody);
  QFETCH(HttpError, expected);
  HttpServer server;
  server.on("GET", "/x", reply);
  server.on("GET", "/ok", plain(response(200, "fine")));
  HttpClient client(server.host());
  // The rows that stall have to wait this long, so it is kept short; the rows sent to fail at once
  // must finish before it.
  client.setReadTimeout(300ms);
  Recorder recorder;
  recorder.attach(client);
  std::string body;
  QCOMPARE(client.get("/x", body, maxBody), expected);
  // A reply refused for its status must not start the progress display.
  if (expected == HttpError::Status) QVERIFY(recorder.begins.empty());
  // Not even a body that turns out too large may be reported beyond the limit.
  for (std::int64_t count : recorder.works) QVERIFY(count <= std::int64_t(maxBody));
  // The client is still usable afterwards.
  QCOMPARE(client.get("/ok", body, 100), HttpError::None);
  QCOMPARE(body, std::string("fine"));
}

// A server that sends each byte well within the read limit is still cut off: a small reply
// by the request deadline, a download by the minimum progress. The limits are the client's,
// made small: read 1000 ms, request deadline 500 ms, 1024 bytes in any 600 ms.
void TestHttpClient::trickled_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<Pace>("pace");
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<HttpError>("expected");

  const std::string longBody = response(200, pattern(2000));
  // Length of the head. Passed to trickle() as the place where the slow part starts, so the head
  // comes through quickly and the body is what meets the deadline.
  const std::size_t longHead = longBody.size() - 2000;
  QTest::newRow("version reply trickled a byte at a time: deadline")
      << "GET" << Pace::Deadline << trickle(longBody, longHead, 1) << HttpError::Deadline;
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  QTest::newRow("chunk extension trickled within its limit: deadline")
      << "GET" << Pace::Deadline
      << trickle(chunkedHead + "1;" + std::string(4000, 'e') + "\r\na\r\n0\r\n\r\n",
                 chunkedHead.size(), 1)
      << HttpError::Deadline;
  // The 8 bytes past the head are the one-byte chunk and the start of the closing size line, so
  // the slow part is the trailer.
  QTest::newRow("trailer trickled within its limit: deadline")
      << "GET" << Pace::Deadline
      << trickle(chunkedHead + "1\r\na\r\n0\r\nX: " + std::string(4000, 't') + "\r\n\r\n",
                 chunkedHead.size() + 8, 1)
      << HttpError::Deadline;
  QTest::newRow("size probe trickled within the head limit: deadline")
      << "HEAD" << Pace::Deadline
      << trickle(response(200, "", {{"X-Pad", std::string(100, 'p')}}, false), 0, 1)
      << HttpError::Deadline;
  QTest::newRow("download below the minimum progress: too slow")
      << "GET" << Pace::Progress << trickle(response(200, pattern(5000)), 0, 10)
      << HttpError::TooSlow;
  // A chunk of 10 bytes takes 15 on the wire: "a", a line end, the data and another line end.
  // Pieces of 15 therefore deliver one chunk at a time.
  QTest::newRow("download in chunks below the minimum progress: too slow")
      << "GET" << Pace::Progress << trickle(chunked(pattern(5000), 10), 0, 15)
      << HttpError::TooSlow;
  // 100000 bytes in pieces of 2000 make some 50 pieces, which take longer than the request
  // deadline of 500 ms. Success shows that Pace::Progress isn't bound by that deadline.
  QTest::newRow("download above the minimum progress outlasts the deadline")
      << "GET" << Pace::Progress << trickle(response(200, pattern(100000)), 0, 2000)
      << HttpError::None;
}

void TestHttpClient::trickled() {
  QFETCH(QString, method);
  QFETCH(Pace, pace);
  QFETCH(Reply, reply);
  QFETCH(HttpError, expected);
  HttpServer server;
  server.on(method.toStdString(), "/x", reply);
  server.on("GET", "/ok", plain(response(200, "fine")));
  HttpClient client(server.host());
  // Longer than the other two limits, so that a steady trickle ends with Deadline or TooSlow and
  // not with ReadTimeout.
  client.setReadTimeout(1000ms);
  client.setRequestDeadline(500ms);
  client.setMinimumProgress(1024, 600ms);
  std::string body;
  std::int64_t length = 0;
  // head() takes no pace argument; its row expects the deadline to apply all the same. The body
  // limit of 1 MiB is well above the bodies in the table.
  QCOMPARE(method == "HEAD" ? client.head("/x", length) : client.get("/x", body, 1 << 20, pace),
           expected);
  // Each request has limits of its own: the next one starts afresh, under either rule.
  QCOMPARE(client.get("/ok", body, 100, Pace::Deadline), HttpError::None);
  QCOMPARE(client.get("/ok", body, 100, Pace::Progress), HttpError::None);
  QCOMPARE(body, std::string("fine"));
}

void TestHttpClient::hookThrows_data() {
  QTest::addColumn<QString>("hook");
  QTest::addColumn<QString>("method");
  QTest::addColumn<bool>("badAlloc");  // what it throws: std::bad_alloc, or a plain int
  // The strings in the first column must match the names that hookThrows() passes to maybeThrow(),
  // or the hook doesn't throw and the row fails.
  QTest::newRow("workBegin") << "workBegin"
                             << "GET" << false;
  QTest::newRow("work") << "work"
                        << "GET" << false;
  QTest::newRow("pump while waiting for the reply") << "pump"
                                                    << "GET" << false;
  QTest::newRow("pump during a HEAD") << "pump"
                                      << "HEAD" << false;
  // Not to be taken for the client's own memory running out (BodyTooLarge).
  QTest::newRow("work throws bad_alloc") << "work"
                                         << "GET" << true;
}

// The hook throws once; the call fails with Hook, and the same client serves the next request.
void TestHttpClient::hookThrows() {
  QFETCH(QString, hook);
  QFETCH(QString, method);
  QFETCH(bool, badAlloc);
  HttpServer server;
  // Large enough to come in more than one block, so the work hook throws with part of the body
  // still to come.
  Reply slow = plain(response(200, pattern(100000)));
  slow.delay = 400ms;  // so that the client waits, and pumps
  server.on(method.toStdString(), "/x", slow);
  server.on("GET", "/ok", plain(response(200, "fine")));
  HttpClient client(server.host());
  // Cleared just before the throw, so the hook throws once and the second request runs
  // undisturbed.
  bool armed = true;
  auto maybeThrow = [&](const char* name) {
    if (!armed || hook != QLatin1String(name)) return;
    armed = false;
    if (badAlloc) throw std::bad_alloc();
    // An int isn't derived from std::exception, so a client that caught just that type would let
    // it through.
    throw 42;
  };
  client.setHooks({[&](std::int64_t) { maybeThrow("workBegin"); },
                   [&](std::int64_t) { maybeThrow("work"); }, [&] { maybeThrow("pump"); },
                   nullptr});
  std::string body;
  std::int64_t length = 0;
  QCOMPARE(method == "HEAD" ? client.head("/x", length) : client.get("/x", body, 1 << 20),
           HttpError::Hook);
  // Shows that the chosen hook was in fact called.
  QVERIFY(!armed);
  QCOMPARE(client.get("/ok", body, 100), HttpError::None);
  QCOMPARE(body, std::string("fine"));
}

void TestHttpClient::framing_data() {
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QList<qint64>>("begins");  // workBegin notifications
  QTest::addColumn<qint64>("announced");      // what the sink's begin() is told

  // Unknown lengths are told in two ways in this table: workBegin gets 0, while the sink's begin()
  // gets -1.
  const std::string big = pattern(100000);
  const QByteArray bigBytes = QByteArray::fromStdString(big);
  QTest::newRow("content-length") << plain(response(200, big)) << bigBytes << QList<qint64>{100000}
                                  << qint64{100000};
  Reply pieces = plain(response(200, big));
  pieces.piece = 7000;
  pieces.pieceDelay = 2ms;
  QTest::newRow("content-length in pieces")
      << pieces << bigBytes << QList<qint64>{100000} << qint64{100000};
  QTest::newRow("chunked") << plain(chunked(big, 7000)) << bigBytes << QList<qint64>{0}
                           << qint64{-1};
  // Chunks of 40000 are sent in pieces of 3333, so pieces end in the middle of chunks and size
  // lines needn't arrive together with their data.
  Reply chunkPieces = plain(chunked(big, 40000));
  chunkPieces.piece = 3333;
  chunkPieces.pieceDelay = 1ms;
  QTest::newRow("chunked in pieces") << chunkPieces << bigBytes << QList<qint64>{0} << qint64{-1};
  Reply untilClose = plain(response(200, big, {}, false));
  untilClose.closeAfter = true;
  untilClose.piece = 20000;
  untilClose.pieceDelay = 5ms;
  QTest::newRow("until close") << untilClose << bigBytes << QList<qint64>{0} << qint64{-1};
  // An unreadable length counts as none, so the body lasts until the close; without closeAfter the
  // client would wait for more.
  Reply garbageLength = plain(response(200, "abc", {{"Content-Length", "many"}}, false));
  garbageLength.closeAfter = true;
  QTest::newRow("Content-Length not a number: until close")
      << garbageLength << QByteArray("abc") << QList<qint64>{0} << qint64{-1};
  // The empty body is still announced to the sink, as length 0, but brings no workBegin and no
  // work.
  QTest::newRow("Content-Length 0")
      << plain(response(200, "")) << QByteArray() << QList<qint64>{} << qint64{0};
  // A 204 has no body by definition. The client must take that from the status, since there is no
  // length here and the server doesn't close to mark an end.
  QTest::newRow("204") << plain(response(204, "", {}, false)) << QByteArray() << QList<qint64>{}
                       << qint64{0};
  // The interim head, with its own header line, has to be skipped as a whole; the length 4 comes
  // from the reply after it.
  QTest::newRow("100 Continue first")
      << plain("HTTP/1.1 100 Continue\r\nX: 1\r\n\r\n" + response(200, "done"))
      << QByteArray("done") << QList<qint64>{4} << qint64{4};
}

void TestHttpClient::framing() {
  QFETCH(Reply, reply);
  QFETCH(QByteArray, body);
  QFETCH(QList<qint64>, begins);
  QFETCH(qint64, announced);
  HttpServer server;
  server.on("GET", "/x", reply);
  HttpClient client(server.host());
  Recorder recorder;
  recorder.attach(client);
  RecordingSink sink;
  QCOMPARE(client.get("/x", sink, 1 << 20), HttpError::None);
  QCOMPARE(QByteArray::fromStdString(sink.body), body);
  // One entry also means that begin() was called exactly once.
  QCOMPARE(sink.announced, std::vector<std::int64_t>{announced});
  // An empty write would be pointless, and a sink may count on kMaxBlock as the upper bound.
  for (std::size_t block : sink.blocks) QVERIFY(block > 0 && block <= HttpClient::kMaxBlock);
  QCOMPARE(QList<qint64>(recorder.begins.begin(), recorder.begins.end()), begins);
  if (body.isEmpty()) {
    QVERIFY(recorder.works.empty());
    return;
  }
  QVERIFY(!recorder.works.empty());
  std::int64_t previous = 0;
  // Each total must exceed the one before, by no more than one block.
  for (std::int64_t count : recorder.works) {
    QVERIFY(count > previous);
    QVERIFY(count - previous <= std::int64_t{HttpClient::kMaxBlock});
    previous = count;
  }
  QCOMPARE(recorder.works.back(), std::int64_t(body.size()));
}

void TestHttpClient::sinkStops_data() {
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<int>("refuseAt");
  QTest::addColumn<bool>("throwInstead");

  // 100000 bytes in pieces of 20000, with pauses between them, give the sink the several writes
  // that a refusal at the third needs.
  Reply pieces = plain(response(200, pattern(100000)));
  pieces.piece = 20000;
  pieces.pieceDelay = 5ms;
  QTest::newRow("refuses the body") << pieces << 0 << false;
  QTest::newRow("refuses the first block") << pieces << 1 << false;
  QTest::newRow("refuses a later block") << pieces << 3 << false;
  QTest::newRow("throws on a later block") << pieces << 3 << true;
  QTest::newRow("refuses a chunked body") << plain(chunked(pattern(100000), 7000)) << 0 << false;
  Reply untilClose = plain(response(200, pattern(100000), {}, false));
  untilClose.closeAfter = true;
  untilClose.piece = 20000;
  untilClose.pieceDelay = 5ms;
  QTest::newRow("refuses a block of a body until close") << untilClose << 2 << false;
}

// The transfer stops at the refusal, the sink is given nothing more, and the connection,
// left in mid-body, is not used again.
void TestHttpClient::sinkStops() {
  QFETCH(Reply, reply);
  QFETCH(int, refuseAt);
  QFETCH(bool, throwInstead);
  HttpServer server;
  server.on("GET", "/x", reply);
  server.on("GET", "/ok", plain(response(200, "fine")));
  HttpClient client(server.host());
  RecordingSink sink;
  sink.refuseAt = refuseAt;
  sink.throwInstead = throwInstead;
  // A sink that throws is reported like one that returns false; the exception doesn't reach the
  // caller.
  QCOMPARE(client.get("/x", sink, 1 << 20), HttpError::Sink);
  // For refuseAt 3 that is begin() and three writes.
  QCOMPARE(sink.calls, refuseAt + 1);
  // The blocks taken before the refusal: 2 for refuseAt 3, and 0 for both 1 and 0, where max()
  // keeps the difference from going negative.
  QCOMPARE(sink.blocks.size(), std::size_t(std::max(refuseAt - 1, 0)));
  std::string body;
  QCOMPARE(client.get("/ok", body, 100), HttpError::None);
  QCOMPARE(body, std::string("fine"));
  QCOMPARE(server.connections(), 2);
}

// The memory form replaces what it held, and gives the same body as a sink.
void TestHttpClient::memoryForms() {
  HttpServer server;
  const std::string big = pattern(300000);
  server.on("GET", "/big", plain(response(200, big)));
  server.on("GET", "/chunked", plain(chunked(big, 70000)));
  HttpClient client(server.host());
  // Old content that would show up in front of the body if get() appended to the string.
  std::string text = "old";
  QCOMPARE(client.get("/big", text, 1 << 20), HttpError::None);
  QVERIFY(text == big);
  QCOMPARE(client.get("/chunked", text, 1 << 20), HttpError::None);
  QVERIFY(text == big);
  // Over the limit: the memory form says BodyTooLarge, as the sink form does.
  QCOMPARE(client.get("/big", text, 1000), HttpError::BodyTooLarge);
  QCOMPARE(client.get("/chunked", text, 1000), HttpError::BodyTooLarge);
  QVERIFY(text.size() <= 1000);
}

void TestHttpClient::pumpsWhileReplyIsDelayed() {
  HttpServer server;
  Reply slow = plain(response(200, "late"));
  slow.delay = 1000ms;
  server.on("GET", "/slow", slow);
  HttpClient client(server.host());
  Recorder recorder;
  recorder.attach(client);
  std::string body;
  QCOMPARE(client.get("/slow", body, 100), HttpError::None);
  QCOMPARE(body, std::string("late"));
  // The default setting still pumps during a wait, though at wide intervals: 3 pumps in 1000 ms
  // are enough.
  QVERIFY2(recorder.pumps >= 3, qPrintable(QString::number(recorder.pumps)));

  // A download keeps the window live throughout: a pause of the server is no long gap.
  client.setOnlyWhenIdle(false);
  recorder.pumps = 0;
  QCOMPARE(client.get("/slow", body, 100), HttpError::None);
  QVERIFY2(recorder.pumps >= 12, qPrintable(QString::number(recorder.pumps)));
}

// A download keeps the window live by time, not per block: a pause of more than 15 ms before
// a receive means a pump, while a body that comes at once goes through in blocks with only the
// pumps that 15 ms call for.
void TestHttpClient::pumpsPerBlockWhenNotOnlyIdle() {
  HttpServer server;
  Reply trickled = plain(response(200, pattern(200000)));
  // 200000 bytes make some 13 pieces, and the 20 ms between them are above the 15 ms after which a
  // pump is due.
  trickled.piece = 16384;
  trickled.pieceDelay = 20ms;
  server.on("GET", kExePath, trickled);
  server.on("GET", "/fast", plain(response(200, pattern(8 << 20))));
  HttpClient client(server.host());
  client.setOnlyWhenIdle(false);
  Recorder recorder;
  recorder.attach(client);
  std::string body;
  QCOMPARE(client.get(kExePath, body, 1 << 20), HttpError::None);
  QCOMPARE(body.size(), std::size_t{200000});
  // Guards the comparison that follows, which would mean little if the body had come in one block.
  QVERIFY(recorder.works.size() >= 2);
  // A pump before each receive, each coming 20 ms after the last.
  QVERIFY2(
      recorder.pumps >= int(recorder.works.size()),
      qPrintable(
          QStringLiteral("%1 pumps, %2 blocks").arg(recorder.pumps).arg(recorder.works.size())));

  recorder.pumps = 0;
  // Both counts run on across requests, so they are cleared to compare the second download alone.
  recorder.works.clear();
  QCOMPARE(client.get("/fast", body, 16 << 20), HttpError::None);
  QCOMPARE(body.size(), std::size_t{8 << 20});
  // 8 MiB go through in many blocks, and a client that pumped for each of them would reach at
  // least their number.
  QVERIFY2(
      recorder.pumps < int(recorder.works.size()),
      qPrintable(
          QStringLiteral("%1 pumps, %2 blocks").arg(recorder.pumps).arg(recorder.works.size())));
}

// The request for the rest goes out as the wire table has it, and what the reply says of its
// representation is kept for the caller.
void TestHttpClient::resumedRequest() {
  HttpServer server;
  // The 100 bytes that the Content-Range below describes: 100 to 199, both included, of 200.
  const std::string rest = pattern(100);
  server.on("GET", kExePath,
            plain(response(206, rest,
                           {{"Content-Range", "bytes 100-199/200"},
                            {"ETag", "\"v1\""},
                            {"Last-Modified", "Tue, 15 Dec 2026 08:00:00 GMT"},
                            {"Accept-Ranges", "bytes"}})));
  HttpClient client(server.host());
  RecordingSink sink;
  // With a resume passed, a 206 counts as success, and the sink gets just the bytes of this part.
  QCOMPARE(client.get(kExePath, sink, 1000, pelmora::HttpResume{100, "\"v1\""}), HttpError::None);
  QCOMPARE(sink.body, rest);
  const auto requests = server.requests();
  QCOMPARE(requests.size(), std::size_t{1});
  QCOMPARE(requests[0], "GET " + kExePath +
                            " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + server.host() +
                            "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; "
                            "Indy Library)\r\nRange: bytes=100-\r\nIf-Range: \"v1\"\r\n\r\n");
  const pelmora::HttpReplyInfo& reply = client.lastReply();
  QCOMPARE(reply.status, 206);
  QCOMPARE(reply.etag, std::string("\"v1\""));
  QCOMPARE(reply.lastModified, std::string("Tue, 15 Dec 2026 08:00:00 GMT"));
  QVERIFY(reply.acceptsRanges);
  QVERIFY(reply.range);
  QCOMPARE(reply.range->first, std::uint64_t{100});
  QCOMPARE(reply.range->last, std::uint64_t{199});
  // The size of the whole file, which the caller can't get from contentLength: that is the length
  // of the part, 100.
  QCOMPARE(reply.range->complete, std::optional<std::uint64_t>(200));
  QCOMPARE(reply.contentLength, std::int64_t{100});
}

void TestHttpClient::cancelledAtTheNextPump_data() {
  QTest::addColumn<int>("afterPumps");  // the hook says yes from this pump on
  QTest::addColumn<bool>("sent");       // whether the request went out
  // With 0 the hook says yes before the first pump, so the call has to ask before it sends
  // anything.
  QTest::newRow("asked before the request") << 0 << false;
  QTest::newRow("asked during the body") << 3 << true;
}

// A close taken in the window ends the transfer at the next pump, long before the body's end,
// and the client serves the next request.
void TestHttpClient::cancelledAtTheNextPump() {
  QFETCH(int, afterPumps);
  QFETCH(bool, sent);
  HttpServer server;
  // 400000 bytes in pieces of 4096 are about 98 pieces, 20 ms apart.
  Reply slow = plain(response(200, pattern(400000)));
  slow.piece = 4096;
  slow.pieceDelay = 20ms;  // some 2 s in all
  server.on("GET", kExePath, slow);
  server.on("GET", "/ok", plain(response(200, "fine")));
  HttpClient client(server.host());
  client.setOnlyWhenIdle(false);
  int pumps = 0;
  // The cancelled hook keeps saying yes while this is set, so it has to be cleared before the next
  // request, which would be cancelled as well.
  bool armed = true;
  client.setHooks(
      {nullptr, nullptr, [&] { ++pumps; }, [&] { return armed && pumps >= afterPumps; }});
  RecordingSink sink;
  QCOMPARE(client.get(kExePath, sink, 1 << 20), HttpError::Cancelled);
  // The server's list must be empty in the row cancelled beforehand and hold the request in the
  // other.
  QCOMPARE(server.requests().empty(), !sent);
  // A quarter of the body is a loose bound: three pumps come long before that much has been sent.
  QVERIFY(sink.body.size() < 100000);
  armed = false;
  std::string body;
  QCOMPARE(client.get("/ok", body, 100), HttpError::None);
  QCOMPARE(body, std::string("fine"));
}

// Runs the tests under a QCoreApplication, as nothing here needs a display. The class is declared
// in a source file and uses Q_OBJECT, so the moc output has to be included below it.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
