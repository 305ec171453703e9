// The run through a recording view, without any toolkit: what a face needs to get right that a
// whole run against the Qt window can't easily show.
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "net/netsocket.h"
#include "pewriter.h"
#include "run/updaterun.h"
#include "signing.h"
#include "tlsfixtures.h"
#include "updateoffer.h"
#include "windowharness.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

class RecordingView : public UpdateView {
 public:
  int minimum = 0, maximum = 100, position = 0;
  std::vector<int> positions;  // every position set, in order

  void setTitle(const std::string&, bool) override {}
  void setMsgCaption(const std::string&, bool) override {}
  void setCell(int, int, const std::string&) override {}
  void repaintGrid() override {}
  void setProgressRange(int min, int max) override {
    minimum = min;
    maximum = max;
  }
  void setProgressPosition(int p) override {
    position = p;
    positions.push_back(p);
  }
  void hideProgress() override {}
  void setCancelCaption(const std::string&) override {}
  Answer messageBox(const std::string&, const std::string&, Icon, Buttons) override {
    return Answer::No;
  }
  void close() override {}
  void pump() override {}
  void launch(const std::filesystem::path&) override {}
  std::string applicationTitle() const override { return "test"; }
  std::string decimalPoint() const override { return "."; }
};

// Where the server of a run is, and what it is.
enum class Server {
  Refused,       // nothing listens on its port
  UntrustedTls,  // HTTPS with a certificate from a CA the build doesn't trust
  Plain,         // plain HTTP serving the row's executable as the new build
  Cut,           // the same, every reply to the executable's GET cut at half
};

// The failure's detail as the row expects it: the part of it that its kind is about.
QString detailOf(const Failure& f) {
  switch (f.kind) {
    case Failure::Kind::Http:
      if (f.net.tls.verifyResult != 0)
        return QStringLiteral("verify %1 %2")
            .arg(f.net.tls.verifyResult)
            .arg(QString::fromStdString(f.net.tls.peerSubject));
      return QStringLiteral("%1 %2").arg(f.net.os.call).arg(f.net.os.code);
    case Failure::Kind::Signature:
      return QStringLiteral("%1 by %2")
          .arg(describe(f.signature.result))
          .arg(QString::fromStdString(f.signature.signer));
    case Failure::Kind::NoSpace:
      return QStringLiteral("%1 free of %2").arg(f.freeSpace).arg(f.needed);
    default:
      return {};
  }
}

}  // namespace

Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(SignOptions)
Q_DECLARE_METATYPE(Failure::Phase)
Q_DECLARE_METATYPE(Failure::Kind)
Q_DECLARE_METATYPE(HttpError)

class TestUpdateRun : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    tls_ = std::make_unique<TlsPki>();
    QVERIFY2(tls_->ok(), tls_->error().c_str());
    signing_ = std::make_unique<SigningPki>();
    QVERIFY2(signing_->ok(), signing_->error().c_str());
  }

  // The window shows a short text for a failure; the run keeps all it is known by, with the
  // detail each layer below it found (the system's error, TLS's verdict, the signature's).
  void failureReachesTheRun_data() {
    QTest::addColumn<Server>("server");
    QTest::addColumn<SignOptions>("signing");   // of the executable served
    QTest::addColumn<qulonglong>("freeSpace");  // 0: as much as needed
    QTest::addColumn<Failure::Phase>("phase");
    QTest::addColumn<Failure::Kind>("kind");
    QTest::addColumn<HttpError>("http");
    QTest::addColumn<QString>("detail");
    using Phase = Failure::Phase;
    using Kind = Failure::Kind;
    QTest::newRow("refused connection: its errno")
        << Server::Refused << SignOptions{} << 0ull << Phase::Check << Kind::Http
        << HttpError::Connect << QStringLiteral("connect %1").arg(ECONNREFUSED);
    QTest::newRow("server certificate of an untrusted CA: the verdict and the certificate")
        << Server::UntrustedTls << SignOptions{} << 0ull << Phase::Check << Kind::Http
        << HttpError::TlsCertificate
        << QStringLiteral("verify %1 CN=Pelmora TLS test other-ca-leaf")
               .arg(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    QTest::newRow("signed by another publisher: the verdict and the signer")
        << Server::Plain << SignOptions{.signer = Signer::OtherPublisher} << 0ull << Phase::Verify
        << Kind::Signature << HttpError::None
        << QStringLiteral("signed by another publisher by CN=Someone Else");
    QTest::newRow("cut at every attempt: the last attempt's failure")
        << Server::Cut << SignOptions{} << 0ull << Phase::Download << Kind::Http
        << HttpError::Closed << QStringLiteral(" 0");  // a close carries no system error
    QTest::newRow("announced length past the free space: both sizes")
        << Server::Plain << SignOptions{} << 1000ull << Phase::Download << Kind::NoSpace
        << HttpError::None << QStringLiteral("1000 free of <size>");
  }
  void failureReachesTheRun() {
    QFETCH(Server, server);
    QFETCH(SignOptions, signing);
    QFETCH(qulonglong, freeSpace);
    QFETCH(Failure::Phase, phase);
    QFETCH(Failure::Kind, kind);
    QFETCH(HttpError, http);
    QFETCH(QString, detail);

    std::unique_ptr<HttpServer> site =
        server == Server::UntrustedTls
            ? std::make_unique<HttpServer>(TlsIdentity{tls_->certificatePath(ServerCert::OtherCa),
                                                       tls_->keyPath(ServerCert::OtherCa)})
            : std::make_unique<HttpServer>();
    const std::string host = site->host();
    const std::vector<std::uint8_t> offered =
        signing_->sign(buildPe(versioned("1.0.0.4")), signing);
    const std::string body(offered.begin(), offered.end());
    UpdateOffer offer("1.0.0.4", body);
    Reply& download = offer.downloads.front();
    if (server == Server::Cut) download.cutAfter = download.bytes.size() - body.size() / 2;
    offerUpdate(*site, offer);
    if (server == Server::Refused) site.reset();  // the port is free again, nothing listens

    UpdaterFolder folder;
    const auto installed = signing_->sign(buildPe(versioned("1.0.0.3")), {});
    QVERIFY(writeFile(folder.mainExe(), installed));
    UpdaterSettings settings = folder.settings(host);
    settings.tlsCaPem = tls_->caPem();
    settings.trust = signing_->trust();
    settings.retryPauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)};
    if (freeSpace != 0)
      settings.freeSpace = [freeSpace](const std::filesystem::path&) { return freeSpace; };
    RecordingView view;
    UpdateRun run(std::move(settings), view, folder.path());
    run.FormCreate();
    run.TimerTimer();

    QVERIFY(run.lastFailure());
    const Failure& failure = *run.lastFailure();
    QCOMPARE(failure.phase, phase);
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.http, http);
    QCOMPARE(detailOf(failure), detail.replace("<size>", QString::number(body.size())));
    if (server == Server::Cut) QCOMPARE(site->requests().size(), std::size_t{2 + 4});
    if (kind == Failure::Kind::Http && failure.net.tls.verifyResult == 0 && server != Server::Cut)
      QVERIFY(!failure.net.os.text.empty());  // the system's own words for the code
    if (kind == Failure::Kind::Http && failure.net.tls.verifyResult != 0)
      QVERIFY(!failure.net.tls.verifyText.empty());
  }

  // A lookup of the server's name that fails after the name was found once is the network
  // failing on the way, as a refused connection is: the download tries again after its pause.
  // One that fails for the download's first attempt is as final as it ever was.
  void lookupFailsDuringTheDownload_data() {
    QTest::addColumn<bool>("probeCloses");  // the size probe's reply ends its connection
    QTest::addColumn<int>("failing");       // the lookup that finds nothing, counting from 1
    QTest::addColumn<bool>("updated");
    QTest::addColumn<int>("gets");  // of the executable
    // The version query's connection serves the probe and the first attempt; the cut ends it.
    QTest::newRow("on a retry: tried again after the pause") << false << 2 << true << 2;
    QTest::newRow("for the first attempt: final") << true << 2 << false << 0;
  }
  void lookupFailsDuringTheDownload() {
    QFETCH(bool, probeCloses);
    QFETCH(int, failing);
    QFETCH(bool, updated);
    QFETCH(int, gets);
    HttpServer site;
    const std::vector<std::uint8_t> offered = signing_->sign(buildPe(versioned("1.0.0.4")), {});
    const std::string body(offered.begin(), offered.end());
    UpdateOffer offer("1.0.0.4", body);
    offer.size.closeAfter = probeCloses;
    Reply cut = offer.downloads.front();
    cut.cutAfter = cut.bytes.size() - body.size() / 2;
    offer.downloads.insert(offer.downloads.begin(), cut);
    offerUpdate(site, offer);
    const auto lookups = std::make_shared<std::atomic<int>>(0);
    net::setNameServerForTests(
        [lookups, failing](const std::string&) -> std::optional<std::string> {
          if (++*lookups == failing) return std::nullopt;
          return "127.0.0.1";
        });
    struct Restore {
      ~Restore() { net::setNameServerForTests({}); }
    } restore;

    UpdaterFolder folder;
    const auto installed = signing_->sign(buildPe(versioned("1.0.0.3")), {});
    QVERIFY(writeFile(folder.mainExe(), installed));
    UpdaterSettings settings =
        folder.settings("update.pelmora.test:" + std::to_string(site.port()));
    settings.trust = signing_->trust();
    settings.retryPauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)};
    RecordingView view;
    UpdateRun run(std::move(settings), view, folder.path());
    run.FormCreate();
    run.TimerTimer();

    QCOMPARE(readFile(folder.mainExe()) == body, updated);
    QCOMPARE(!run.lastFailure(), updated);
    if (!updated) QCOMPARE(run.lastFailure()->http, HttpError::Resolve);
    QCOMPARE(downloadRequests(site), std::size_t(gets));
    if (updated)
      QVERIFY(folder.logged("cut short: download: host name lookup failed; trying again in 10 ms"));
  }

  // Text from outside reaches the log: a server's status line, and the subject of a certificate
  // the run refused, which anyone on the path can present even to an HTTPS build. Whatever
  // characters a viewer or a terminal would act on go in as their bytes, so that neither can
  // show a line the run never wrote, turn text around or run a terminal's command.
  void statusLineForgesNoLine_data() { textFromOutside_data(); }
  void statusLineForgesNoLine() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    const std::string forged =
        "2026-12-17 10:46:19.655 outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.9";
    HttpServer site;
    site.on("GET", layout::kVersionPath,
            {.bytes = "HTTP/1.1 404 Not Found" + text.toStdString() + forged +
                      "\r\nContent-Length: 0\r\n\r\n"});
    const std::string log = logOfFailedCheck(site.host());
    QVERIFY2(
        log.find("HTTP/1.1 404 Not Found" + written.toStdString() + forged) != std::string::npos,
        log.c_str());
    QVERIFY2(log.find(text.toStdString()) == std::string::npos, log.c_str());
  }
  void certificateSubjectForgesNoLine_data() { textFromOutside_data(); }
  void certificateSubjectForgesNoLine() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    const std::string name = "refused-" + std::to_string(++refusedCertificates_);
    QVERIFY2(tls_->makeRefusedCertificate(name, "/CN=Pelmora " + text.toStdString() + "1.0.0.9"),
             tls_->error().c_str());
    HttpServer site(TlsIdentity{tls_->certificatePath(name), tls_->keyPath(name)});
    const std::string log = logOfFailedCheck(site.host());
    QVERIFY2(log.find("; server certificate CN=Pelmora " + written.toStdString() + "1.0.0.9;") !=
                 std::string::npos,
             log.c_str());
    QVERIFY2(log.find(text.toStdString()) == std::string::npos, log.c_str());
  }

  // After a cut the bar goes on from where it stood, never back to empty, to the whole file;
  // the run that ends well keeps no failure of an attempt on the way.
  void resumedDownloadCarriesTheBarOn() {
    HttpServer site;
    PeOptions options = versioned("1.0.0.4");
    options.codeSize = 200 * 1024;
    const std::vector<std::uint8_t> offered = signing_->sign(buildPe(options), {});
    const std::string body(offered.begin(), offered.end());
    const std::size_t half = body.size() / 2;
    UpdateOffer offer("1.0.0.4", body);
    Reply cut{.bytes = response(200, body, {{"ETag", "\"a\""}, {"Accept-Ranges", "bytes"}})};
    cut.cutAfter = cut.bytes.size() - (body.size() - half);
    offer.downloads = {
        cut,
        {.bytes = response(206, std::string_view(body).substr(half),
                           {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                                  std::to_string(body.size() - 1) + "/" +
                                                  std::to_string(body.size())}})}};
    offerUpdate(site, offer);
    UpdaterFolder folder;
    const auto installed = signing_->sign(buildPe(versioned("1.0.0.3")), {});
    QVERIFY(writeFile(folder.mainExe(), installed));
    UpdaterSettings settings = folder.settings(site.host());
    settings.trust = signing_->trust();
    settings.retryPauses = {std::chrono::milliseconds(10)};
    RecordingView view;
    UpdateRun run(std::move(settings), view, folder.path());
    run.FormCreate();
    run.TimerTimer();
    QVERIFY(!run.lastFailure());
    QVERIFY(readFile(folder.mainExe()) == body);
    QCOMPARE(view.maximum, int(body.size()));
    // From the download's start (the last time the bar was emptied) on, never back.
    const auto first = std::find(view.positions.rbegin(), view.positions.rend(), 0).base() - 1;
    QVERIFY(first >= view.positions.begin());
    QString seen;
    for (auto at = first; at != view.positions.end(); ++at) seen += QString::number(*at) + " ";
    QVERIFY2(std::is_sorted(first, view.positions.end()), qPrintable(seen));
    QCOMPARE(view.positions.back(), int(body.size()));
    QVERIFY(std::find(first, view.positions.end(), int(half)) != view.positions.end());
  }

  // The administrator's policy in whole runs: turned off, nothing goes out; a mirror takes every
  // request in the built-in server's place; a prefix holds a newer version back; a value that
  // doesn't fit, and a file that isn't root's alone, change nothing. The log says each.
  void policyInARun_data() {
    QTest::addColumn<QByteArray>("file");  // "<mirror>" stands for the mirror's host
    QTest::addColumn<bool>("rootsAlone");  // owned by root, 0644; else by nobody
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<int>("builtInRequests");
    QTest::addColumn<int>("mirrorRequests");
    QTest::addColumn<QStringList>("logged");  // "<policy>" stands for "policy <the file>: "
    QTest::newRow("turned off: no request at all")
        << QByteArray("UpdatesEnabled=0\n") << true << QByteArray("1.0.0.4") << false << 0 << 0
        << QStringList{"<policy>UpdatesEnabled=0: updating is turned off",
                       "outcome: version query: updating is turned off by the administrator's "
                       "policy; nothing was asked"};
    QTest::newRow("turned on: as without a policy")
        << QByteArray("UpdatesEnabled=1\n") << true << QByteArray("1.0.0.4") << true << 3 << 0
        << QStringList{"<policy>UpdatesEnabled=1: updating is on"};
    QTest::newRow("a mirror: every request goes there, and the update comes from it")
        << QByteArray("UpdateServer=<mirror>\n") << true << QByteArray("1.0.0.4") << true << 0 << 3
        << QStringList{"<policy>UpdateServer=<mirror>: every request goes to this server",
                       "server <mirror>"};
    QTest::newRow("a prefix holds a newer version back")
        << QByteArray("TargetVersionPrefix=1.0.0.\n") << true << QByteArray("1.0.1.0") << false << 1
        << 0
        << QStringList{"<policy>TargetVersionPrefix=1.0.0.: only versions 1.0.0.* count as newer",
                       "the offered version is outside the policy's TargetVersionPrefix 1.0.0.: "
                       "nothing newer to take",
                       "outcome: up to date"};
    QTest::newRow("a prefix the version fits: updated")
        << QByteArray("TargetVersionPrefix=1.0.\n") << true << QByteArray("1.0.0.4") << true << 3
        << 0 << QStringList{"<policy>TargetVersionPrefix=1.0.: only versions 1.0.* count as newer"};
    QTest::newRow("values that don't fit: ignored, each with why")
        << QByteArray(
               "UpdatesEnabled=off\nUpdateServer=http://<mirror>/\nTargetVersionPrefix=1.0.*\n")
        << true << QByteArray("1.0.0.4") << true << 3 << 0
        << QStringList{"<policy>UpdatesEnabled=\"off\" ignored: it must be 0 (off) or 1 (on)",
                       "<policy>UpdateServer=\"http://<mirror>/\" ignored: it is not host[:port] "
                       "or https://host[:port]; the built-in server stays",
                       "<policy>TargetVersionPrefix=\"1.0.*\" ignored: it is not one to four "
                       "version numbers (such as 1.2.)"};
    QTest::newRow("another user's file: ignored whole, nothing turned off")
        << QByteArray("UpdatesEnabled=0\nUpdateServer=<mirror>\n") << false << QByteArray("1.0.0.4")
        << true << 3 << 0 << QStringList{"<policy>ignored whole: it is owned by uid "};
  }
  void policyInARun() {
    QFETCH(QByteArray, file);
    QFETCH(bool, rootsAlone);
    QFETCH(QByteArray, offered);
    QFETCH(bool, updated);
    QFETCH(int, builtInRequests);
    QFETCH(int, mirrorRequests);
    QFETCH(QStringList, logged);
    if (::geteuid() != 0) QSKIP("needs root, to make the policy file root's or another user's");
    const passwd* nobody = ::getpwnam("nobody");
    if (!rootsAlone && nobody == nullptr) QSKIP("no user nobody");

    const std::vector<std::uint8_t> exe =
        signing_->sign(buildPe(versioned(offered.constData())), {});
    const UpdateOffer offer(offered.toStdString(), std::string(exe.begin(), exe.end()));
    HttpServer builtIn, mirror;
    offerUpdate(builtIn, offer);
    offerUpdate(mirror, offer);

    UpdaterFolder folder;
    const auto installed = signing_->sign(buildPe(versioned("1.0.0.3")), {});
    QVERIFY(writeFile(folder.mainExe(), installed));
    const std::filesystem::path policyFile = folder.path() / "update-policy";
    const QString mirrorHost = QString::fromStdString(mirror.host());
    QVERIFY(writeFile(policyFile, QString(file).replace("<mirror>", mirrorHost).toStdString()));
    QCOMPARE(::chown(policyFile.c_str(), rootsAlone ? 0 : nobody->pw_uid, 0), 0);
    QCOMPARE(::chmod(policyFile.c_str(), 0644), 0);

    UpdaterSettings settings = folder.settings(builtIn.host());
    settings.trust = signing_->trust();
    settings.policyLocation = policyFile.string();
    RecordingView view;
    UpdateRun run(std::move(settings), view, folder.path());
    run.FormCreate();
    run.TimerTimer();

    QCOMPARE(readFile(folder.mainExe()) == std::string(exe.begin(), exe.end()), updated);
    if (!updated)
      QVERIFY(readFile(folder.mainExe()) == std::string(installed.begin(), installed.end()));
    QCOMPARE(int(builtIn.requests().size()), builtInRequests);
    QCOMPARE(int(mirror.requests().size()), mirrorRequests);
    if (builtInRequests == 0) QCOMPARE(builtIn.connections(), 0);
    if (mirrorRequests == 0) QCOMPARE(mirror.connections(), 0);
    for (const std::string& request : mirror.requests())
      QVERIFY(request.find("\r\nHost: " + mirror.host() + "\r\n") != std::string::npos);
    for (QString line : logged) {
      line.replace("<policy>", QString::fromStdString("policy " + policyFile.string() + ": "))
          .replace("<mirror>", mirrorHost);
      QVERIFY(folder.logged(line.toStdString()));
    }
    if (file.contains("UpdatesEnabled=0") && rootsAlone)
      QCOMPARE(run.lastFailure()->kind, Failure::Kind::TurnedOff);
  }

  // The bar works in int, downloads may be larger: the range is scaled, never cut, so the bar
  // still fills from empty to full.
  void progressOfLargeAndUnknownLengths_data() {
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    const qint64 gib = qint64{1} << 30;
    QTest::newRow("small") << qint64{1000} << qint64{250} << 1000 << 250;
    QTest::newRow("just fits an int") << qint64{INT_MAX} << qint64{INT_MAX} << INT_MAX << INT_MAX;
    QTest::newRow("4 GiB, half way") << 4 * gib << 2 * gib << int(gib) << int(gib / 2);
    QTest::newRow("4 GiB, all") << 4 * gib << 4 * gib << int(gib) << int(gib);
    QTest::newRow("more than announced shows full") << qint64{1000} << qint64{5000} << 1000 << 1000;
    QTest::newRow("unknown length stays at 0") << qint64{0} << qint64{12345} << 0 << 0;
  }
  void progressOfLargeAndUnknownLengths() {
    QFETCH(qint64, expected);
    QFETCH(qint64, received);
    QFETCH(int, maximum);
    QFETCH(int, position);
    RecordingView view;
    UpdateRun run(UpdaterSettings{}, view, "/nonexistent");
    run.IdHTTPWorkBegin(expected);
    QCOMPARE(view.minimum, 0);
    QCOMPARE(view.maximum, maximum);
    QCOMPARE(view.position, 0);
    run.IdHTTPWork(received);
    QCOMPARE(view.position, position);
  }

 private:
  // What the two paths into the log below carry, and how the log must write it.
  static void textFromOutside_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("NEL (U+0085), a line end to many viewers")
        << QByteArray("\xC2\x85") << QByteArray("\\xC2\\x85");
    QTest::newRow("line separator (U+2028)")
        << QByteArray("\xE2\x80\xA8") << QByteArray("\\xE2\\x80\\xA8");
    QTest::newRow("paragraph separator (U+2029)")
        << QByteArray("\xE2\x80\xA9") << QByteArray("\\xE2\\x80\\xA9");
    QTest::newRow("CSI (U+009B), a terminal's command: clear the screen")
        << QByteArray("\xC2\x9B") + "2J" << QByteArray("\\xC2\\x9B2J");
    QTest::newRow("OSC (U+009D) to ST (U+009C), a terminal's string")
        << QByteArray("\xC2\x9Dtitle\xC2\x9C") << QByteArray("\\xC2\\x9Dtitle\\xC2\\x9C");
    QTest::newRow("right-to-left override (U+202E)")
        << QByteArray("\xE2\x80\xAE") + "9.0.0.1" << QByteArray("\\xE2\\x80\\xAE9.0.0.1");
    QTest::newRow("marks: left-to-right, right-to-left, Arabic letter")
        << QByteArray("\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C")
        << QByteArray("\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C");
    QTest::newRow("embeddings, pop and left-to-right override (U+202A to U+202D)")
        << QByteArray("\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD")
        << QByteArray("\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD");
    QTest::newRow("isolates (U+2066 to U+2069)")
        << QByteArray("\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9")
        << QByteArray("\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9");
  }

  // The log of a run against `host` whose version query fails.
  std::string logOfFailedCheck(const std::string& host) {
    UpdaterFolder folder;
    UpdaterSettings settings = folder.settings(host);
    settings.tlsCaPem = tls_->caPem();
    RecordingView view;
    UpdateRun run(std::move(settings), view, folder.path());
    run.FormCreate();
    run.TimerTimer();
    return readFile(folder.log());
  }

  static PeOptions versioned(const char* version) {
    PeOptions options;
    options.fileVersion = testing::parseFileVersion(version);
    return options;
  }

  std::unique_ptr<TlsPki> tls_;
  std::unique_ptr<SigningPki> signing_;
  int refusedCertificates_ = 0;
};

QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
