// The HTTP client over TLS: against nginx with certificates made at run time (a whole update
// check and download, and every way a server's identity or protocol can fail), and against
// the scripted server in TLS mode where exact bytes, reuse, trickling and the close matter.
#include <QtTest>

#include <QProcess>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "net/httpclient.h"
#include "tlsfixtures.h"
#include "updateoffer.h"

using pelmora::HttpClient;
using pelmora::HttpError;
using pelmora::Pace;
using pelmora::layout::kExecutablePath;
using pelmora::layout::kVersionPath;
using pelmora::testing::HttpServer;
using pelmora::testing::Nginx;
using pelmora::testing::offerUpdate;
using pelmora::testing::pattern;
using pelmora::testing::plain;
using pelmora::testing::Reply;
using pelmora::testing::response;
using pelmora::testing::ServerCert;
using pelmora::testing::Site;
using pelmora::testing::TlsIdentity;
using pelmora::testing::TlsPki;
using pelmora::testing::trickle;
using pelmora::testing::UpdateOffer;
using pelmora::testing::writeFile;
using namespace std::chrono_literals;

// Runs the HTTP client against TLS servers and compares the HttpError, the bytes received and,
// where a scripted server records them, the requests and connections. initTestCase makes the
// certificates, a document root with a version file and an executable, and one nginx with eight
// sites; the tests share these until cleanupTestCase. Tests that need a view of the wire or
// control of timing start their own HttpServer with a certificate from the same pki_. A slot
// ending in _data fills a table, and the slot it is named after runs once per row. A client trusts
// the test CA only after setTlsTrust, so that call comes before the first request.
Q_DECLARE_METATYPE(pelmora::HttpError)
Q_DECLARE_METATYPE(pelmora::Pace)
Q_DECLARE_METATYPE(pelmora::testing::Reply)

namespace {

// Both the text of nginx's version file and the body the scripted server sends, so one constant
// serves for the comparisons on either side.
const std::string kVersion = "1.0.0.4";

std::string expectedRequest(const std::string& method, const std::string& path,
                            const std::string& host) {
  return method + " " + path + " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + host +
         "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
}

// Collects a body in memory. It accepts whatever length is announced and refuses no piece, so a
// transfer into it never ends early on the sink's account. The bytes are copied, as the span is
// only a view of the caller's buffer.
struct StringSink : pelmora::BodySink {
  std::string body;
  bool begin(std::int64_t) override { return true; }
  bool write(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return true;
  }
};

// The nginx sites, in the order Nginx::port() numbers them.
enum SiteIndex {
  // Numbering starts at 0 and must match the Site list in initTestCase: kTls10Only is 6 and so
  // means the seventh entry there. A site added or moved in one list has to be added or moved in
  // the other.
  kGood,
  kWrongName,
  kExpired,
  kSelfSigned,
  kOtherCa,
  kPlainHttp,
  kTls10Only,
  kCommonNameOnly
};

}  // namespace

// QtTest runs the private slots as tests in the order declared, with initTestCase first and
// cleanupTestCase last. A helper such as nginxHost has to stay outside that section, or it would
// be taken for a slot.
class TestHttps : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void wholeUpdateFromNginx_data();
  void wholeUpdateFromNginx();
  void refused_data();
  void refused();
  void nothingSentWhenRefused();
  void exactBytesAndReuse_data();
  void exactBytesAndReuse();
  void stalledHandshake_data();
  void stalledHandshake();
  void trickled_data();
  void trickled();
  void closeNotify_data();
  void closeNotify();

 private:
  // The name decides what the certificate is checked against, while the port alone selects the
  // site. It is copied into a std::string at once, so a pointer from qPrintable, which lasts only
  // to the end of the caller's statement, will do. Needs nginx_, so it can't be called before
  // initTestCase has made it.
  std::string nginxHost(SiteIndex site, const char* name = "localhost") const {
    return std::string("https://") + name + ":" + std::to_string(nginx_->port(site));
  }

  // Members are destroyed in reverse order, so nginx_ goes before the folder it serves and the
  // certificates it was given, even if cleanupTestCase did not run.
  std::unique_ptr<TlsPki> pki_;
  std::unique_ptr<QTemporaryDir> docroot_;
  std::unique_ptr<Nginx> nginx_;
  std::string exe_;
};

void TestHttps::initTestCase() {
  // The certificates come first because Nginx is built from them. A failed QVERIFY in initTestCase
  // keeps QtTest from running the tests, so these can use the three pointers without checking
  // them.
  pki_ = std::make_unique<TlsPki>();
  QVERIFY2(pki_->ok(), pki_->error().c_str());

  docroot_ = std::make_unique<QTemporaryDir>();
  QVERIFY(docroot_->isValid());
  const std::filesystem::path root = docroot_->path().toStdString();
  const std::filesystem::path folder = root / pelmora::layout::kServerFolder;
  std::filesystem::create_directory(folder);
  // 3 << 20 is 3,145,728 bytes, well within the 64 << 20 limit that wholeUpdateFromNginx sets for
  // the download.
  exe_ = pattern(3 << 20);
  QVERIFY(writeFile(folder / pelmora::layout::kVersionFile, kVersion));
  QVERIFY(writeFile(folder / pelmora::layout::kExecutableFile, exe_));

  // Entries stand in SiteIndex order. The plain HTTP and TLS 1.0 sites use the same Good
  // certificate as the first one and differ only in their flags, so a refusal there comes from the
  // protocol and not from the certificate.
  nginx_ = std::make_unique<Nginx>(*pki_, root,
                                   std::vector<Site>{{ServerCert::Good},
                                                     {ServerCert::WrongName},
                                                     {ServerCert::Expired},
                                                     {ServerCert::SelfSigned},
                                                     {ServerCert::OtherCa},
                                                     {ServerCert::Good, false},
                                                     {ServerCert::Good, true, true},
                                                     {ServerCert::CommonNameOnly}});
  QVERIFY2(nginx_->ok(), nginx_->error().c_str());

  // The old-protocol site must really speak TLS 1.0, or its row would pass for any reason.
  QProcess probe;
  probe.setProcessChannelMode(QProcess::MergedChannels);
  // TLS 1.0 has to be asked for, and the security level lowered to 0, because current OpenSSL
  // defaults would keep the probe itself from agreeing to it.
  probe.start(
      QStringLiteral("openssl"),
      {QStringLiteral("s_client"), QStringLiteral("-connect"),
       QStringLiteral("127.0.0.1:%1").arg(nginx_->port(kTls10Only)), QStringLiteral("-tls1"),
       QStringLiteral("-cipher"), QStringLiteral("DEFAULT:@SECLEVEL=0")});
  // s_client goes on reading its input after the handshake; end of input makes it leave instead of
  // holding the connection until the 30 seconds are up.
  probe.closeWriteChannel();
  QVERIFY(probe.waitForFinished(30000));
  const QByteArray said = probe.readAll();
  // The line feed is part of the match: without it "TLSv1.2" or "TLSv1.3" would satisfy the check
  // too.
  QVERIFY2(said.contains("Protocol  : TLSv1\n"), said.constData());
}

// The server stops before its files are removed. Resetting an empty pointer does nothing, so this
// also works when initTestCase gave up halfway.
void TestHttps::cleanupTestCase() {
  nginx_.reset();
  docroot_.reset();
  pki_.reset();
}

void TestHttps::wholeUpdateFromNginx_data() {
  QTest::addColumn<QString>("name");
  QTest::newRow("by name: SNI and DNS name") << "localhost";
  // SNI carries only DNS names, so here the server gets none, and the address has to match an IP
  // address entry in the certificate.
  QTest::newRow("by address: IP address") << "127.0.0.1";
}

// The version query, the size probe and the download, as the window makes them.
void TestHttps::wholeUpdateFromNginx() {
  QFETCH(QString, name);
  HttpClient client(nginxHost(kGood, qPrintable(name)));
  client.setTlsTrust(pki_->caPem());
  std::string version;
  QCOMPARE(client.get(kVersionPath, version, 64 * 1024), HttpError::None);
  QCOMPARE(version, kVersion);
  // Starts at a value no file size can have, so a head() that left it alone would fail the
  // comparison below.
  std::int64_t length = -1;
  QCOMPARE(client.head(kExecutablePath, length), HttpError::None);
  QCOMPARE(length, std::int64_t(exe_.size()));
  StringSink sink;
  QCOMPARE(client.get(kExecutablePath, sink, 64 << 20), HttpError::None);
  QVERIFY(sink.body == exe_);
}

void TestHttps::refused_data() {
  QTest::addColumn<int>("site");
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("trustTestCa");  // else the system's store
  QTest::addColumn<HttpError>("expected");

  QTest::newRow("issuer not trusted")
      << int(kOtherCa) << "localhost" << true << HttpError::TlsCertificate;
  QTest::newRow("self-signed") << int(kSelfSigned) << "localhost" << true
                               << HttpError::TlsCertificate;
  QTest::newRow("expired") << int(kExpired) << "localhost" << true << HttpError::TlsCertificate;
  QTest::newRow("certificate for another name")
      << int(kWrongName) << "localhost" << true << HttpError::TlsCertificate;
  // The name is there but only in the old place. A client that fell back to the common name would
  // accept this certificate, so the row holds it to subjectAltName.
  QTest::newRow("host only in the subject's common name, no subjectAltName")
      << int(kCommonNameOnly) << "localhost" << true << HttpError::TlsCertificate;
  QTest::newRow("address not in the certificate")
      << int(kWrongName) << "127.0.0.1" << true << HttpError::TlsCertificate;
  // The same site and name that wholeUpdateFromNginx succeeds with; only the trust differs, so the
  // missing CA is the sole reason for the refusal.
  QTest::newRow("system store does not know the test CA")
      << int(kGood) << "localhost" << false << HttpError::TlsCertificate;
  // Here and in the next row the handshake breaks off before a certificate can be judged, hence
  // another error than in the rows above.
  QTest::newRow("plain HTTP on the port")
      << int(kPlainHttp) << "localhost" << true << HttpError::TlsHandshake;
  QTest::newRow("server with TLS 1.0 only")
      << int(kTls10Only) << "localhost" << true << HttpError::TlsHandshake;
}

// Each is an ordinary failure of the request, for the GET and the HEAD alike.
void TestHttps::refused() {
  QFETCH(int, site);
  QFETCH(QString, name);
  QFETCH(bool, trustTestCa);
  QFETCH(HttpError, expected);
  HttpClient client(nginxHost(static_cast<SiteIndex>(site), qPrintable(name)));
  // Without this call the client keeps its default, the system's store, which is what the row with
  // false is about.
  if (trustTestCa) client.setTlsTrust(pki_->caPem());
  std::string body;
  QCOMPARE(client.get(kVersionPath, body, 1000), expected);
  QVERIFY(body.empty());
  // Starts at 0, not -1, so the -1 expected below must have been set by the failing head().
  std::int64_t length = 0;
  QCOMPARE(client.head(kExecutablePath, length), expected);
  QCOMPARE(length, std::int64_t{-1});
}

// A refused server never sees a request, in TLS or in the clear; a trust that holds no
// certificate refuses everything rather than fall back to the system's store.
void TestHttps::nothingSentWhenRefused() {
  // The scripted server is used here because it counts connections and keeps the requests it
  // reads, which is how silence after a refusal can be shown.
  HttpServer selfSigned(TlsIdentity{pki_->certificatePath(ServerCert::SelfSigned),
                                    pki_->keyPath(ServerCert::SelfSigned)});
  HttpClient client(selfSigned.host());
  client.setTlsTrust(pki_->caPem());
  std::string body;
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::TlsCertificate);
  // The second try must open a connection of its own, giving the count of 2 below: a session whose
  // certificate was refused is not kept for the next request.
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::TlsCertificate);
  QVERIFY(selfSigned.requests().empty());
  QCOMPARE(selfSigned.connections(), 2);

  HttpClient noTrust(nginxHost(kGood));
  // One text has PEM markers around unusable content, the other has no markers at all. The
  // system's store would give TlsCertificate for this site, as refused() shows, so TlsTrust tells
  // that it was not consulted.
  noTrust.setTlsTrust("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  QCOMPARE(noTrust.get(kVersionPath, body, 1000), HttpError::TlsTrust);
  noTrust.setTlsTrust("no PEM here");
  QCOMPARE(noTrust.get(kVersionPath, body, 1000), HttpError::TlsTrust);
}

void TestHttps::exactBytesAndReuse_data() {
  QTest::addColumn<Reply>("versionReply");
  QTest::addColumn<int>("connections");
  QTest::newRow("kept alive: one connection for three requests")
      << plain(response(200, kVersion)) << 1;
  // Two connections, not three: the first carries only the version reply, the second is opened for
  // the HEAD and kept for the download.
  Reply closes = plain(response(200, kVersion));
  closes.closeAfter = true;
  QTest::newRow("server ends the session after the first reply") << closes << 2;
  Reply cut = plain(response(200, kVersion));
  cut.closeAfter = true;
  // The connection closes without TLS's own end message. The reply was already complete, so the
  // client is expected to reconnect just as after an orderly end.
  cut.tlsCloseNotify = false;
  QTest::newRow("server cuts the connection after the first reply") << cut << 2;
}

// Over TLS the requests are the same bytes as over plain HTTP, and a kept session carries
// the next request unless the server has ended it.
void TestHttps::exactBytesAndReuse() {
  QFETCH(Reply, versionReply);
  QFETCH(int, connections);
  HttpServer server(
      TlsIdentity{pki_->certificatePath(ServerCert::Good), pki_->keyPath(ServerCert::Good)});
  UpdateOffer offer(kVersion, pattern(300000));
  // Puts the row's reply in place of the offer's own; it has to be done before offerUpdate hands
  // the offer to the server.
  offer.version = versionReply;
  offerUpdate(server, offer);
  HttpClient client(server.host());
  client.setTlsTrust(pki_->caPem());
  std::string body;
  QCOMPARE(client.get(kVersionPath, body, 1000), HttpError::None);
  QCOMPARE(body, kVersion);
  std::int64_t length = 0;
  QCOMPARE(client.head(kExecutablePath, length), HttpError::None);
  QCOMPARE(length, std::int64_t{300000});
  QCOMPARE(client.get(kExecutablePath, body, 1 << 20), HttpError::None);
  QVERIFY(body == pattern(300000));
  QCOMPARE(server.connections(), connections);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  QCOMPARE(server.requests(),
           (std::vector<std::string>{expectedRequest("GET", kVersionPath, host),
                                     expectedRequest("HEAD", kExecutablePath, host),
                                     expectedRequest("GET", kExecutablePath, host)}));
}

void TestHttps::stalledHandshake_data() {
  QTest::addColumn<bool>("head");  // the size probe; else a GET under `pace`
  QTest::addColumn<Pace>("pace");
  QTest::addColumn<int>("connectMs");
  QTest::addColumn<int>("deadlineMs");
  QTest::addColumn<HttpError>("expected");
  QTest::newRow("version query, connect limit first")
      << false << Pace::Deadline << 600 << 20000 << HttpError::ConnectTimeout;
  QTest::newRow("version query, request deadline first")
      << false << Pace::Deadline << 20000 << 600 << HttpError::Deadline;
  QTest::newRow("size probe, request deadline first")
      << true << Pace::Deadline << 20000 << 600 << HttpError::Deadline;
  // The deadline of 100 ms is shorter than the connect limit of 600 ms, yet the connect limit is
  // expected to end the request: under Pace::Progress the deadline does not count.
  QTest::newRow("download: no deadline, the connect limit")
      << false << Pace::Progress << 600 << 100 << HttpError::ConnectTimeout;
}

// A server that takes the connection but never answers the handshake is held to the connect
// limit, and a request under the deadline also to that, counted from the connection; the
// window is pumped meanwhile.
void TestHttps::stalledHandshake() {
  QFETCH(bool, head);
  QFETCH(Pace, pace);
  QFETCH(int, connectMs);
  QFETCH(int, deadlineMs);
  QFETCH(HttpError, expected);
  HttpServer plainServer;
  plainServer.answerNothing();
  HttpClient client("https://" + plainServer.host());
  client.setTlsTrust(pki_->caPem());
  client.setConnectTimeout(std::chrono::milliseconds(connectMs));
  client.setRequestDeadline(std::chrono::milliseconds(deadlineMs));
  int pumps = 0;
  client.setHooks({nullptr, nullptr, [&] { ++pumps; }, nullptr});
  const auto started = std::chrono::steady_clock::now();
  std::string body;
  std::int64_t length = 0;
  // The pace goes only to the GET; head() takes none, so the size probe row's pace is there just
  // to fill the column.
  const HttpError result =
      head ? client.head(kExecutablePath, length) : client.get(kVersionPath, body, 1000, pace);
  const auto took = std::chrono::steady_clock::now() - started;
  QCOMPARE(result, expected);
  // The shorter limit is 600 ms and the longer one 20 s, so 3 s leaves room for a slow machine and
  // still shows which of them ended the wait.
  QVERIFY2(took < 3s, qPrintable(QString::number(
                          std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
  QCOMPARE(plainServer.connections(), 1);
  // The wait lasts about 600 ms, so three calls mean the hook ran at least every 200 ms or so on
  // average, not just once at the start or end.
  QVERIFY2(pumps >= 3, qPrintable(QString::number(pumps)));
}

void TestHttps::trickled_data() {
  QTest::addColumn<Pace>("pace");
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<HttpError>("expected");

  const std::string longBody = response(200, pattern(2000));
  // The body is the last 2000 bytes, so the size less 2000 is the length of the head, and the
  // one-byte pieces begin with the body.
  QTest::newRow("version reply a byte at a time: deadline")
      << Pace::Deadline << trickle(longBody, longBody.size() - 2000, 1) << HttpError::Deadline;
  // Reaching 1024 bytes in 600 ms with 10-byte pieces would take 103 of them, one about every 6
  // ms.
  QTest::newRow("download below the minimum progress: too slow")
      << Pace::Progress << trickle(response(200, pattern(5000)), 0, 10) << HttpError::TooSlow;
  // A single 2000-byte piece in a 600 ms window already exceeds the 1024 bytes asked for. The
  // reply makes 51 pieces, head included, and the 500 ms deadline must not stop it.
  QTest::newRow("download above the minimum progress outlasts the deadline")
      << Pace::Progress << trickle(response(200, pattern(100000)), 0, 2000) << HttpError::None;
}

// The same limits as over plain HTTP (read 1000 ms, request deadline 500 ms, 1024 bytes in
// any 600 ms), though each piece arrives as a TLS record.
void TestHttps::trickled() {
  QFETCH(Pace, pace);
  QFETCH(Reply, reply);
  QFETCH(HttpError, expected);
  HttpServer server(
      TlsIdentity{pki_->certificatePath(ServerCert::Good), pki_->keyPath(ServerCert::Good)});
  server.on("GET", "/x", reply);
  HttpClient client(server.host());
  client.setTlsTrust(pki_->caPem());
  client.setReadTimeout(1000ms);
  client.setRequestDeadline(500ms);
  client.setMinimumProgress(1024, 600ms);
  std::string body;
  QCOMPARE(client.get("/x", body, 1 << 20, pace), expected);
}

void TestHttps::closeNotify_data() {
  QTest::addColumn<Reply>("reply");
  QTest::addColumn<HttpError>("expected");

  const std::string big = pattern(200000);
  // The false leaves out Content-Length, so the end of the connection is the only sign that the
  // body is complete. That makes close_notify decisive in this row and the next.
  Reply untilClose = plain(response(200, big, {}, false));
  untilClose.closeAfter = true;
  QTest::newRow("body until close, ended with close_notify") << untilClose << HttpError::None;
  Reply truncated = untilClose;
  truncated.tlsCloseNotify = false;
  QTest::newRow("body until close, cut without close_notify")
      << truncated << HttpError::TlsTruncated;
  Reply lengthThenCut = plain(response(200, big));
  lengthThenCut.closeAfter = true;
  lengthThenCut.tlsCloseNotify = false;
  QTest::newRow("whole Content-Length body, then cut: the close isn't needed")
      << lengthThenCut << HttpError::None;
  Reply lengthShort = plain(response(200, big));
  // Counted over the whole reply, so the head and 199,000 of the 200,000 body bytes arrive. The
  // announced length shows the loss by itself, hence Closed and not TlsTruncated, with or without
  // close_notify.
  lengthShort.cutAfter = lengthShort.bytes.size() - 1000;
  lengthShort.tlsCloseNotify = false;
  QTest::newRow("Content-Length body cut short") << lengthShort << HttpError::Closed;
  Reply lengthShortNotified = lengthShort;
  lengthShortNotified.tlsCloseNotify = true;
  QTest::newRow("Content-Length body ended short with close_notify")
      << lengthShortNotified << HttpError::Closed;
}

void TestHttps::closeNotify() {
  QFETCH(Reply, reply);
  QFETCH(HttpError, expected);
  HttpServer server(
      TlsIdentity{pki_->certificatePath(ServerCert::Good), pki_->keyPath(ServerCert::Good)});
  server.on("GET", "/x", reply);
  HttpClient client(server.host());
  client.setTlsTrust(pki_->caPem());
  StringSink sink;
  QCOMPARE(client.get("/x", sink, 1 << 20), expected);
  // The size is checked only on success, since a failed transfer may already have passed part of
  // the body to the sink.
  if (expected == HttpError::None) QCOMPARE(sink.body.size(), std::size_t{200000});
}

// Runs the tests under QCoreApplication, so no display is needed. The .moc include that follows is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttps)
#include "tst_https.moc"
