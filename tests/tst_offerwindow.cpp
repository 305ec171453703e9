// Whole runs through the window of a build with an offer key, against a scripted server over
// plain HTTP: what the signed offer lets through, what it refuses, and what each case logs.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <optional>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "image/offer.h"
#include "offerkey.h"
#include "pewriter.h"
#include "signing.h"
#include "updateoffer.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;

namespace {

const QString kUpToDateTitle = QStringLiteral("感谢使用Pelmora在线升级．");
const QString kUpToDateText =
    QStringLiteral("您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．");
// This title and its text are what the window shows for every CheckFailed row, whatever the
// reason, so those rows can be told apart by their log lines alone.
const QString kFailedTitle = QStringLiteral("无法获取服务器更新资料．");
const QString kFailedText = QStringLiteral("无法连接升级服务器或服务器资料有误，请稍后再试．");
const QString kDone = QStringLiteral("完成");
// Also expected when the server does answer but the announced size isn't the offer's: the status
// says network, the log has the real reason.
const QString kNetworkFailed = QStringLiteral("失败-HTTP 网络出错或源文件不存在.");
// Also the status for a file of the right version whose SHA-256 differs from the offer's.
const QString kWrongVersion = QStringLiteral("失败-下载文件版本不符.");
// The title is the same after a good and a failed download, so runs() compares the status cell as
// well.
const QString kFinishedText = QStringLiteral("执行在线升级完毕.");

// In seconds, the unit of the clock and of an offer's two times.
constexpr std::int64_t kDay = 24 * 60 * 60;
// This computer's clock in every run: 2026-12-18T10:00:00Z.
constexpr std::int64_t kNow = 1797588000;

// The first two end with the window closing itself before the executable is asked for. The last
// two get as far as the size query, and the result is read from the table.
enum class Outcome { UpToDate, CheckFailed, Updated, DownloadFailed };

// One run: what the server serves, and what must come of it.
struct Case {
  std::string version{};               // the version text
  std::optional<std::string> offer{};  // the offer's bytes; none: the server has none
  std::string file{};                  // served as pelmora.exe
  std::optional<std::string> head{};   // the size probe's reply, when not the file's length
  std::vector<Reply> downloads{};      // the executable's replies, when not the file at once
  Outcome outcome = Outcome::CheckFailed;
  QString status{};                    // the download's status, for Updated and DownloadFailed
  std::vector<std::string> logged{};   // lines (or their starts) the run's log must hold
  // Rows that leave this out expect 0, so a refused offer is also checked for fetching nothing.
  std::size_t gets = 0;                // GETs of the executable, every attempt counted
};

}  // namespace

// QTest::addColumn and QFETCH carry a Case inside a QVariant, which needs this declaration, and it
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Case)

class TestOfferWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<SigningPki> pki;
  // Both halves are used: the rows sign their offers with it, and the window's settings get its
  // public key.
  std::unique_ptr<OfferKey> key;
  std::string oldExe;  // signed 1.0.0.3, the installed program
  std::string newExe;  // signed 1.0.0.4, the one the offer names

  // The seed changes the code bytes, so two builds of one version still differ. The version goes
  // in before signing, because the signature covers it. The result is a std::string since the
  // server's replies and the expected file are compared as such; copying by iterators keeps the
  // NUL bytes.
  std::string makeExe(const char* version, std::uint8_t seed, std::size_t codeSize = 64 * 1024) {
    PeOptions options;
    options.fileVersion = testing::parseFileVersion(version);
    options.codeSize = codeSize;
    options.codeSeed = seed;
    const auto exe = pki->sign(buildPe(options));
    return {exe.begin(), exe.end()};
  }

  // The offer of `file` under `version`, issued and expiring so many days from now.
  Offer offer(const char* version, const std::string& file, std::int64_t issuedDays,
              std::int64_t expiresDays) const {
    // Negative days lie in the past: -1 and 29 give a 30-day offer with 29 days left, -40 and -10
    // one that ran out ten days ago.
    return offerOf(version, file, kNow + issuedDays * kDay, kNow + expiresDays * kDay);
  }

 private slots:
  // The order matters: makeExe signs with pki, and the rows need the key and both executables. A
  // failed check here makes Qt Test skip the remaining tests instead of running them on null
  // pointers.
  void initTestCase() {
    pki = std::make_unique<SigningPki>();
    QVERIFY2(pki->ok(), pki->error().c_str());
    key = std::make_unique<OfferKey>();
    QVERIFY(key->ok());
    oldExe = makeExe("1.0.0.3", 3);
    newExe = makeExe("1.0.0.4", 4);
    QVERIFY(!oldExe.empty() && !newExe.empty());
  }

  // The rows come in groups: offers that can't be accepted at all, "nothing newer" under different
  // times, newer versions that install, and offers that disagree with what the server says or
  // sends. Unless a row is about something else, its offer is validly signed and current, so that
  // one thing alone decides the outcome.
  void runs_data() {
    QTest::addColumn<Case>("c");
    // Needed only while the rows are built, since the row keeps the signed text and not the key.
    const OfferKey wrongKey;
    QVERIFY(wrongKey.ok());
    // Names the newer program, while `installed` names the one already on disk. Both were issued a
    // day ago, so a row using them unchanged can't fail over time.
    const Offer current = offer("1.0.0.4", newExe, -1, 29);
    const Offer installed = offer("1.0.0.3", oldExe, -1, 29);
    const auto signedText = [&](const Offer& o) { return key->signedText(o); };
    // The start of the log's outcome line. What follows it names the step and the reason, which is
    // how a row proves it failed for its own cause and not for another.
    const std::string failed = "outcome: failed: ";

    // Someone on the path answers "nothing newer": without the maker's key they can't.
    QTest::newRow("nothing newer, the offer unsigned")
        << Case{.version = "1.0.0.3",
                .offer = offerText(installed),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: the offer is not signed by this build's offer "
                                    "key"}};
    // A well-formed signature by a different key is reported in the same words as no signature.
    QTest::newRow("nothing newer, the offer signed with another key")
        << Case{.version = "1.0.0.3",
                .offer = wrongKey.signedText(installed),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: the offer is not signed by this build's offer "
                                    "key"}};
    // The version text is newer and the served file is a genuine signed build, yet the run stops:
    // a missing offer counts as a failed check, not as leave to go on without one.
    QTest::newRow("a server without an offer")
        << Case{.version = "1.0.0.4",
                .offer = std::nullopt,
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {"GET /pelmora/offer: HTTP/1.1 404 Not Found",
                           failed + "offer query: failing status: HTTP/1.1 404 Not Found"}};
    QTest::newRow("an offer that isn't one: CR LF line ends")
        << Case{.version = "1.0.0.3",
                .offer = [&] {
                  std::string text = signedText(installed);
                  // The search resumes at at + 2, past the CR just put in and the LF it precedes.
                  // For "a\nb\n" the first LF is at 1; after the insertion the search starts at 3
                  // and finds the next at 4. From at + 1 it would find the same LF again without
                  // end.
                  for (std::size_t at = text.find('\n'); at != std::string::npos;
                       at = text.find('\n', at + 2))
                    text.insert(at, 1, '\r');
                  return text;
                }(),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: the reply is not an offer: line 1: ends with "
                                    "CR LF, not LF alone"}};
    // The added line feeds alone fill 4 KiB, so the reply is over the cap however short the offer
    // is. The expected reason is the size, not the signature or the layout.
    QTest::newRow("an offer over 4 KiB")
        << Case{.version = "1.0.0.3",
                .offer = signedText(installed) + std::string(4096, '\n'),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: reply body too large"}};

    // The one row that pins the log's full description of an offer: issued is the clock less one
    // day, expires the clock plus 29. The server still holds the newer file, and runs() checks
    // that it isn't asked for.
    QTest::newRow("nothing newer, the offer current")
        << Case{.version = "1.0.0.3",
                .offer = signedText(installed),
                .file = newExe,
                .outcome = Outcome::UpToDate,
                .logged = {"offer: signed by this build's offer key, Pelmora.exe 1.0.0.3, " +
                               std::to_string(oldExe.size()) + " bytes, SHA-256 " +
                               offerDigestText(installed.sha256) +
                               ", issued 2026-12-17T10:00:00Z, expires 2027-01-16T10:00:00Z; "
                               "this computer's clock 2026-12-18T10:00:00Z",
                           "the offer holds until 2027-01-16T10:00:00Z: nothing newer than the "
                           "installed 1.0.0.3",
                           "outcome: up to date"}};
    // Inside the 24 hours allowed for clocks that disagree: 82800 seconds ahead against 86400. The
    // expiry is far off here and in the next row, so the issue time decides both.
    QTest::newRow("nothing newer, the offer issued 23 hours ahead of the clock")
        << Case{.version = "1.0.0.3",
                .offer = signedText(offerOf("1.0.0.3", oldExe, kNow + 23 * 3600, kNow + 30 * kDay)),
                .file = newExe,
                .outcome = Outcome::UpToDate,
                .logged = {"outcome: up to date"}};
    // 90000 seconds ahead, over the 86400 allowed. The pair brackets the limit from both sides.
    QTest::newRow("nothing newer, the offer issued 25 hours ahead of the clock")
        << Case{.version = "1.0.0.3",
                .offer = signedText(offerOf("1.0.0.3", oldExe, kNow + 25 * 3600, kNow + 30 * kDay)),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: nothing newer is offered and the offer is "
                                    "issued more than 24 hours ahead of this computer's clock: "
                                    "issued 2026-12-19T11:00:00Z, expires "
                                    "2027-01-17T10:00:00Z, this computer's clock "
                                    "2026-12-18T10:00:00Z"}};
    // An expired offer can't vouch that nothing newer exists. With the same two times but a newer
    // version, the update goes ahead, as a later row shows.
    QTest::newRow("nothing newer, the offer expired")
        << Case{.version = "1.0.0.3",
                .offer = signedText(offer("1.0.0.3", oldExe, -40, -10)),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: nothing newer is offered and the offer has "
                                    "expired: issued 2026-11-08T10:00:00Z, expires "
                                    "2026-12-08T10:00:00Z, this computer's clock "
                                    "2026-12-18T10:00:00Z"}};
    // The boundary: an offer whose expiry equals the clock has already expired. The expected line
    // is just the start of the logged one, since the times after it are covered by the row above.
    QTest::newRow("nothing newer, the offer expiring this second")
        << Case{.version = "1.0.0.3",
                .offer = signedText(offerOf("1.0.0.3", oldExe, kNow - 30 * kDay, kNow)),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: nothing newer is offered and the offer has "
                                    "expired"}};

    // The plain success. The log must show that the digest was compared, not merely that the file
    // was replaced.
    QTest::newRow("newer, the offer current")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = newExe,
                .outcome = Outcome::Updated,
                .status = kDone,
                .logged = {"the file's SHA-256 is the offer's",
                           "outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4"},
                .gets = 1};
    // Expiry counts against the claim that there is nothing newer. A newer version still has to
    // match the signed length and digest, so the date doesn't block it.
    QTest::newRow("newer, the offer expired: the update still goes ahead")
        << Case{.version = "1.0.0.4",
                .offer = signedText(offer("1.0.0.4", newExe, -40, -10)),
                .file = newExe,
                .outcome = Outcome::Updated,
                .status = kDone,
                .logged = {"the offer has expired, but what it offers is newer than the "
                           "installed 1.0.0.3: the update goes ahead",
                           "outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4"},
                .gets = 1};
    // Cut halfway and resumed: the digest goes on from where the cut left it.
    const std::size_t half = newExe.size() / 2;
    // The ETag and Accept-Ranges tell the client that it may ask for the rest of this same file
    // later.
    Reply cut{.bytes = response(200, newExe, {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}})};
    // cutAfter counts from the start of the reply, headers included. With 100 header bytes and a
    // 1001-byte file, half is 500 and the cut falls at 1101 - 501 = 600: the headers and exactly
    // 500 bytes of the file.
    cut.cutAfter = cut.bytes.size() - (newExe.size() - half);
    // Content-Range gives the last byte inclusively, hence size - 1: for 1000 bytes it reads
    // "bytes 500-999/1000". The same ETag marks the rest as belonging to the part already
    // received.
    const Reply rest{
        .bytes = response(206, std::string_view(newExe).substr(half),
                          {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                                 std::to_string(newExe.size() - 1) + "/" +
                                                 std::to_string(newExe.size())},
                           {"ETag", "\"v1\""}})};
    // One GET for each of the two replies. runs() also compares the installed file with the whole
    // of newExe, so a lost or doubled byte at the seam would show.
    QTest::newRow("newer, the download cut and resumed")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = newExe,
                .downloads = {cut, rest},
                .outcome = Outcome::Updated,
                .status = kDone,
                .logged = {"asking for the rest from byte " + std::to_string(half),
                           "the file's SHA-256 is the offer's",
                           "outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4"},
                .gets = 2};

    // Cut, and the reply to the request for the rest the whole file again: the digest begins
    // again with it.
    QTest::newRow("newer, the download cut and started over")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = newExe,
                .downloads = {cut, Reply{.bytes = response(200, newExe)}},
                .outcome = Outcome::Updated,
                .status = kDone,
                .logged = {"asking for the rest from byte " + std::to_string(half),
                           "GET /pelmora/pelmora.exe: HTTP/1.1 200 OK",
                           "the file's SHA-256 is the offer's",
                           "outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4"},
                .gets = 2};

    // The version query's reply is unsigned, so it has to agree with the signed offer; when they
    // differ, neither is acted on.
    QTest::newRow("the offer names another version than the version text")
        << Case{.version = "1.0.0.4",
                .offer = signedText(offer("1.0.0.5", newExe, -1, 29)),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: the offer is for version 1.0.0.5, the version "
                                    "query's reply is 1.0.0.4"}};
    // Changed before signing, so the signature is good and the product name is the only thing
    // wrong.
    Offer otherProduct = current;
    otherProduct.product = "PelmoraUpdate.exe";
    QTest::newRow("the offer names another program")
        << Case{.version = "1.0.0.4",
                .offer = signedText(otherProduct),
                .file = newExe,
                .outcome = Outcome::CheckFailed,
                .logged = {failed + "offer query: the offer is for \"PelmoraUpdate.exe\", not "
                                    "Pelmora.exe"}};
    // Another build the maker signed, of the same version and length: only the digest tells.
    std::string sameVersion;
    // The signed length need not come out equal, so seeds 40 to 79 are tried until it does. A
    // different length would already fail at the size query and the digest would never be
    // compared. These seeds also stay clear of the 3 and 4 used for the installed and the offered
    // program.
    for (std::uint8_t seed = 40; seed < 80 && sameVersion.size() != newExe.size(); ++seed)
      sameVersion = makeExe("1.0.0.4", seed);
    QCOMPARE(sameVersion.size(), newExe.size());
    QVERIFY(sameVersion != newExe);
    // Made just to get the digest of the served file for the expected log line. It is neither
    // signed nor served, so its times play no part.
    const Offer served = offerOf("1.0.0.4", sameVersion, 0, 1);
    // One GET and no second try: a complete file with the wrong digest is final. The old program
    // must still be in place afterwards.
    QTest::newRow("another signed build of the same version")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = sameVersion,
                .outcome = Outcome::DownloadFailed,
                .status = kWrongVersion,
                .logged = {failed + "verifying the file: the file's SHA-256 is " +
                           offerDigestText(served.sha256) + ", the offer's " +
                           offerDigestText(current.sha256)},
                .gets = 1};
    // One byte off is enough. The size is compared before the download starts, hence no GET at
    // all.
    QTest::newRow("the size query announces another length")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = newExe,
                .head = response(200, "",
                                 {{"Content-Length", std::to_string(newExe.size() + 1)}}, false),
                .outcome = Outcome::DownloadFailed,
                .status = kNetworkFailed,
                .logged = {failed + "size query: the reply announced " +
                           std::to_string(newExe.size() + 1) + " bytes, the offer says " +
                           std::to_string(newExe.size())},
                .gets = 0};
    // No header and no automatic length, so the reply says nothing about the size. That is refused
    // like a wrong one, although the offer itself knows the size.
    QTest::newRow("the size query announces no length")
        << Case{.version = "1.0.0.4",
                .offer = signedText(current),
                .file = newExe,
                .head = response(200, "", {}, false),
                .outcome = Outcome::DownloadFailed,
                .status = kNetworkFailed,
                .logged = {failed + "size query: the reply announced no length, the offer says " +
                           std::to_string(newExe.size())},
                .gets = 0};
  }
  // Everything the window talks to, the folder, the scripted server and the box answerer, is set
  // up before it and so outlives it. The checks after the switch hold for all four outcomes.
  void runs() {
    QFETCH(Case, c);
    UpdaterFolder folder;
    QVERIFY(writeFile(folder.mainExe(), oldExe));
    HttpServer server;
    UpdateOffer served(c.version, c.file);
    // A Case without an offer leaves the server's own setup alone, and the path then answers 404.
    if (c.offer) served.offer = Reply{.bytes = response(200, *c.offer)};
    if (c.head) served.size = {.bytes = *c.head};
    if (!c.downloads.empty()) served.downloads = c.downloads;
    offerUpdate(server, served);
    auto settings = folder.settings(server.host());
    settings.trust = pki->trust();
    settings.offerKey = key->publicKey();
    settings.clock = [] { return kNow; };
    // A single short pause, so that the rows with a cut download resume at once instead of waiting
    // out the usual delay.
    settings.retryPauses = {std::chrono::milliseconds(20)};
    BoxAnswerer boxes;
    TfrmUpdate window(std::move(settings));
    window.show();
    WindowControls controls(window);

    switch (c.outcome) {
      case Outcome::UpToDate:
      case Outcome::CheckFailed: {
        const bool upToDate = c.outcome == Outcome::UpToDate;
        // Runs the event loop until the window closes itself. It is hidden, not destroyed, so its
        // labels can still be read below.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
        QCOMPARE(controls.title->text(), upToDate ? kUpToDateTitle : kFailedTitle);
        QCOMPARE(controls.msgCaption->text(), upToDate ? kUpToDateText : kFailedText);
        // Must come before boxes()[0], which would read past the end of an empty list.
        QVERIFY(!boxes.boxes().empty());
        QCOMPARE(boxes.boxes()[0].text, upToDate ? kUpToDateText : kFailedText);
        QCOMPARE(controls.cell(0, 1), QString());
        // Nothing newer, or nothing to be believed: no size query, no download.
        for (const std::string& request : server.requests())
          QVERIFY2(request.find(layout::kExecutablePath) == std::string::npos, request.c_str());
        break;
      }
      case Outcome::Updated:
      case Outcome::DownloadFailed:
        QVERIFY(waitForFinish(window));
        QCOMPARE(controls.cell(1, 1), c.status);
        QCOMPARE(controls.title->text(), kFinishedText);
        // A failed download is told in the table and the log; no message box comes up.
        QVERIFY(boxes.boxes().empty());
        // After a failure the installed program must be the old one byte for byte, not missing and
        // not half written.
        QVERIFY(readFile(folder.mainExe()) ==
                (c.outcome == Outcome::Updated ? c.file : oldExe));
        // The download folder has to be gone after a refused file as well as after an installed
        // one.
        QVERIFY(!std::filesystem::exists(folder.temp()));
        break;
    }
    QCOMPARE(downloadRequests(server), c.gets);
    // Each line is looked up by itself, so their order in the log isn't checked.
    for (const std::string& line : c.logged) QVERIFY(folder.logged(line));
  }

  // The offer is asked for on the version query's connection with its very header lines
  // (the server's cookie too), then the size query and the download as before.
  void offerAskedLikeTheVersion() {
    UpdaterFolder folder;
    QVERIFY(writeFile(folder.mainExe(), oldExe));
    HttpServer server;
    UpdateOffer served("1.0.0.4", newExe);
    // The cookie's path covers the three requests that follow, so the first goes out without it
    // and the others must send it back.
    served.version = {
        .bytes = response(200, "1.0.0.4", {{"Set-Cookie", "sid=42; path=/pelmora/"}})};
    served.offer = Reply{.bytes = response(200, key->signedText(offer("1.0.0.4", newExe, -1, 29)))};
    offerUpdate(server, served);
    auto settings = folder.settings(server.host());
    settings.trust = pki->trust();
    settings.offerKey = key->publicKey();
    settings.clock = [] { return kNow; };
    BoxAnswerer boxes;
    TfrmUpdate window(std::move(settings));
    window.show();
    QVERIFY(waitForFinish(window));
    QCOMPARE(WindowControls(window).cell(1, 1), kDone);

    // Builds the complete request text up to the blank line. The comparison is of whole strings,
    // so the order, spelling and spacing of the header lines count.
    const auto request = [&](const char* method, const char* path, bool cookie) {
      return std::string(method) + " " + path +
             " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + server.host() +
             "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy "
             "Library)\r\n" + (cookie ? "Cookie: sid=42\r\n" : "") + "\r\n";
    };
    const auto requests = server.requests();
    // Checked before the indexing below, which would otherwise read past the end if a request were
    // missing.
    QCOMPARE(requests.size(), std::size_t{4});
    QCOMPARE(requests[0], request("GET", "/pelmora/versioninfo.asp", false));
    QCOMPARE(requests[1], request("GET", "/pelmora/offer", true));
    QCOMPARE(requests[2], request("HEAD", "/pelmora/pelmora.exe", true));
    QCOMPARE(requests[3], request("GET", "/pelmora/pelmora.exe", true));
    // All four requests have to share one kept-alive connection; a reconnect between them fails
    // here.
    QCOMPARE(server.connections(), 1);
  }
};

// The window is made of widgets and needs the QApplication this creates.
QTEST_MAIN(TestOfferWindow)
#include "tst_offerwindow.moc"
