// Whole update runs through the window that reach the download: the new executable checked and
// put in place, and every way that can fail without losing the old one.
#include <sys/resource.h>
#include <sys/stat.h>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "image/pe.h"
#include "image/versiontext.h"
#include "pewriter.h"
#include "signing.h"
#include "squid.h"
#include "tlsfixtures.h"
#include "updateoffer.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;

namespace {

const QString kDone = QStringLiteral("完成");
const QString kNetworkFailed = QStringLiteral("失败-HTTP 网络出错或源文件不存在.");
const QString kWriteFailed = QStringLiteral("失败-无法写入临时文件.");
const QString kSignatureFailed = QStringLiteral("失败-文件签名校验未通过.");
const QString kReplaceFailed = QStringLiteral("失败-无法替换Pelmora.exe,请关闭Pelmora后重试.");
const QString kWrongVersion = QStringLiteral("失败-下载文件版本不符.");
const QString kFinishedText = QStringLiteral("执行在线升级完毕.");
const QString kNotCompletedQuestion = QStringLiteral("在线升级未完成，是否现在运行Pelmora?");
constexpr std::chrono::milliseconds kShortPause{20};

// A 200 reply whose body is `body` in one chunk; `last`: the body ends after it.
std::string chunked(std::string_view body, bool last) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         std::string(body) + "\r\n" + (last ? "0\r\n\r\n" : "");
}

// `bytes` sent, then nothing more while the connection stays open: a client that doesn't stop
// by itself waits for its read limit.
Reply thenStall(std::string bytes) {
  Reply reply{.bytes = std::move(bytes), .stallAfterCut = true};
  reply.cutAfter = reply.bytes.size();
  return reply;
}

// Files written by this process can't grow past `bytes` while it lives: a write past that
// fails (EFBIG) instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousSignal_)(int) = nullptr;
  bool ok_ = false;
};

}  // namespace

Q_DECLARE_METATYPE(pelmora::testing::Reply)
Q_DECLARE_METATYPE(std::vector<pelmora::testing::Reply>)

class TestDownload : public QObject {
  Q_OBJECT

  std::unique_ptr<SigningPki> pki;
  std::string oldExe;  // signed 1.0.0.3, the installed program
  std::string newExe;  // signed 1.0.0.4, the offered one

  std::string makeExe(const char* version, SignOptions sign = {}, bool sign_it = true,
                      std::size_t codeSize = 4096,
                      std::optional<std::vector<StringTable>> strings = std::nullopt) {
    PeOptions options;
    options.fileVersion = testing::parseFileVersion(version);
    options.codeSize = codeSize;
    options.codeSeed = static_cast<std::uint8_t>(codeSize + std::string(version).size());
    options.stringTables = std::move(strings);
    const auto image = buildPe(options);
    const auto exe = sign_it ? pki->sign(image, sign) : image;
    return {exe.begin(), exe.end()};
  }

  // Signed, its version resource naming the program as given (an empty name is left out).
  std::string namedExe(const char* version, const std::string& originalFilename,
                       const std::string& productName) {
    StringTable table{.strings = {{"CompanyName", "Pelmora"}}};
    if (!originalFilename.empty()) table.strings.emplace_back("OriginalFilename", originalFilename);
    if (!productName.empty()) table.strings.emplace_back("ProductName", productName);
    return makeExe(version, {}, true, 4096, std::vector<StringTable>{table});
  }

  struct Run {
    UpdaterFolder folder;
    HttpServer server;
    BoxAnswerer boxes;
    std::unique_ptr<TfrmUpdate> window;
  };

  // Serves `body` as the new executable offered under `version`, with the old one installed.
  std::unique_ptr<Run> start(const std::string& body, Reply download = {},
                             const std::string& version = "1.0.0.4",
                             std::function<void(UpdaterSettings&)> adjust = {},
                             std::function<bool(UpdaterFolder&)> prepare = {},
                             const std::vector<Reply>& later = {}) {
    auto run = std::make_unique<Run>();
    if (prepare ? !prepare(run->folder) : !writeFile(run->folder.mainExe(), oldExe)) return nullptr;
    UpdateOffer offer(version, body);
    if (!download.bytes.empty()) offer.downloads = {download};
    offer.downloads.insert(offer.downloads.end(), later.begin(), later.end());
    offerUpdate(run->server, offer);
    auto settings = run->folder.settings(run->server.host());
    settings.trust = pki->trust();
    if (adjust) adjust(settings);
    run->window = std::make_unique<TfrmUpdate>(std::move(settings));
    run->window->show();
    return run;
  }

  // After a failure: the old program untouched, nothing left beside it, the final texts with
  // the whole failure in the status box, and a closing question that doesn't claim success.
  void verifyFailedWith(Run& run, const QString& status) { verifyFailedWith(run, status, oldExe); }
  void verifyFailedWith(Run& run, const QString& status, const std::string& installed) {
    QVERIFY(waitForFinish(*run.window));
    WindowControls c(*run.window);
    QCOMPARE(c.cell(1, 1), status);
    QCOMPARE(c.grid->item(0, 1)->toolTip(), status);
    QCOMPARE(c.title->text(), kFinishedText);
    QCOMPARE(c.msgCaption->text(), status);
    QCOMPARE(c.cancel->text(), kDone);
    QVERIFY(c.progressBar->isHidden());
    QVERIFY(run.boxes.boxes().empty());
    QVERIFY(std::filesystem::is_regular_file(run.folder.mainExe()));
    QVERIFY(readFile(run.folder.mainExe()) == installed);
    QVERIFY(!std::filesystem::exists(run.folder.temp()));
    c.cancel->click();
    QVERIFY(!run.window->isVisible());
    QCOMPARE(run.boxes.boxes().size(), std::size_t{1});
    QCOMPARE(run.boxes.boxes()[0].text, kNotCompletedQuestion);
  }

 private slots:
  void initTestCase() {
    pki = std::make_unique<SigningPki>();
    QVERIFY2(pki->ok(), pki->error().c_str());
    oldExe = makeExe("1.0.0.3");
    newExe = makeExe("1.0.0.4", {}, true, 600 * 1024);
    QVERIFY(!oldExe.empty() && !newExe.empty());
  }

  void successfulUpdate() {
    auto run = start(newExe);
    QVERIFY(run);
    QVERIFY(::chmod(run->folder.mainExe().c_str(), 0750) == 0);
    QVERIFY(waitForFinish(*run->window));
    WindowControls c(*run->window);
    QCOMPARE(c.cell(0, 1), QStringLiteral("Pelmora 1.0.0.4 文件大小:") +
                               QString::fromStdString(sizeText(std::int64_t(newExe.size()))));
    QCOMPARE(c.cell(1, 1), kDone);
    QCOMPARE(c.title->text(), kFinishedText);
    QCOMPARE(c.msgCaption->text(), kFinishedText);
    QVERIFY(c.progressBar->isHidden());
    QCOMPARE(c.progressBar->maximum(), int(newExe.size()));
    QCOMPARE(c.progressBar->value(), int(newExe.size()));
    QVERIFY(readFile(run->folder.mainExe()) == newExe);
    struct stat st {};
    QVERIFY(::stat(run->folder.mainExe().c_str(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0750));
    QVERIFY(!std::filesystem::exists(run->folder.temp()));
    QVERIFY(run->window->isVisible());

    run->boxes.setAnswer(QMessageBox::Yes);
    c.cancel->click();
    QVERIFY(!run->window->isVisible());
    QVERIFY(run->boxes.sawQuestion());
    QCOMPARE(run->folder.launched.size(), std::size_t{1});
    QCOMPARE(run->folder.launched[0], run->folder.mainExe());
  }

  void wholeUpdateOverHttpsAndUntrustedServerRefused() {
    TlsPki tls;
    QVERIFY2(tls.ok(), tls.error().c_str());
    QTemporaryDir docroot;
    const std::filesystem::path pelmora =
        std::filesystem::path(docroot.path().toStdString()) / layout::kServerFolder;
    std::filesystem::create_directory(pelmora);
    QVERIFY(writeFile(pelmora / layout::kExecutableFile, newExe));
    QVERIFY(writeFile(pelmora / layout::kVersionFile, "1.0.0.4"));
    Nginx nginx(tls, docroot.path().toStdString(), {{ServerCert::Good}, {ServerCert::OtherCa}});
    QVERIFY2(nginx.ok(), nginx.error().c_str());

    for (const std::size_t site : {0, 1}) {
      UpdaterFolder folder;
      QVERIFY(writeFile(folder.mainExe(), oldExe));
      BoxAnswerer boxes;
      auto settings = folder.settings("https://localhost:" + std::to_string(nginx.port(site)));
      settings.tlsCaPem = tls.caPem();
      settings.trust = pki->trust();
      TfrmUpdate window(std::move(settings));
      window.show();
      if (site == 0) {
        QVERIFY(waitForFinish(window));
        QCOMPARE(WindowControls(window).cell(1, 1), kDone);
        QVERIFY(readFile(folder.mainExe()) == newExe);
      } else {  // a certificate from a CA the build doesn't trust: a failed check
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
        QCOMPARE(WindowControls(window).title->text(), QStringLiteral("无法获取服务器更新资料．"));
        QVERIFY(readFile(folder.mainExe()) == oldExe);
        QVERIFY(
            folder.logged("outcome: failed: version query: the server's certificate failed "
                          "verification; certificate verification error 20: unable to get "
                          "local issuer certificate; server certificate CN="));
      }
    }
  }

  void leftoverTempFileIsReplaced() {
    auto r = start(newExe);
    QVERIFY(r);
    // The run starts with the event loop, so the leftover is there before it.
    QVERIFY(writeFile(r->folder.temp(), std::string(100000, 'x')));
    QVERIFY(waitForFinish(*r->window));
    QCOMPARE(WindowControls(*r->window).cell(1, 1), kDone);
    QVERIFY(readFile(r->folder.mainExe()) == newExe);
    QVERIFY(!std::filesystem::exists(r->folder.temp()));
  }

  void downloadFailures_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<quint64>("maxDownload");  // 0: the build's own cap
    const std::string full = response(200, newExe);
    const std::size_t half = full.size() - newExe.size() / 2;
    QTest::addColumn<QString>("reason");  // in the log
    QTest::newRow("404") << Reply{.bytes = response(404, "Not Found")} << quint64{0}
                         << "download: failing status: HTTP/1.1 404 Not Found";
    QTest::newRow("cut at half the announced length")
        << Reply{.bytes = full, .cutAfter = half} << quint64{0}
        << "download: the server closed the connection early";
    // The progress window is shorter than the read limit here, so it is what ends the wait.
    QTest::newRow("stalls at half")
        << Reply{.bytes = full, .cutAfter = half, .stallAfterCut = true} << quint64{0}
        << "download: the body came slower than the minimum progress";
    QTest::newRow("over the size cap")
        << Reply{.bytes = full} << quint64{1000} << "download: reply body too large";
    // Every byte well inside the read limit, yet the whole would take minutes.
    QTest::newRow("trickled below the minimum progress")
        << Reply{.bytes = full, .piece = 512, .pieceDelay = std::chrono::milliseconds(50)}
        << quint64{0} << "download: the body came slower than the minimum progress";
  }
  void downloadFailures() {
    QFETCH(Reply, reply);
    QFETCH(quint64, maxDownload);
    QFETCH(QString, reason);
    auto run = start(newExe, reply, "1.0.0.4", [maxDownload](UpdaterSettings& s) {
      s.retryPauses = {kShortPause, kShortPause, kShortPause};  // each cut is tried again
      s.readTimeout = std::chrono::milliseconds(800);
      if (maxDownload != 0) s.maxDownload = maxDownload;
      s.minimumProgressBytes = 64 * 1024;
      s.minimumProgressWindow = std::chrono::milliseconds(500);
    });
    QVERIFY(run);
    verifyFailedWith(*run, kNetworkFailed);
    QVERIFY(run->folder.logged("outcome: failed: " + reason.toStdString()));
  }

  // The verify step's verdict on the download, with the old build or `installed` in place.
  void verifyStep_data() {
    QTest::addColumn<QByteArray>("installed");  // empty: the usual old build
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("reason");  // in the log
    const auto bytes = [](const std::string& b) {
      return QByteArray(b.data(), qsizetype(b.size()));
    };
    auto row = [&](const char* name, const std::string& body, const QString& status,
                   const char* reason, const std::string& installed = {}) {
      QTest::newRow(name) << bytes(installed) << bytes(body) << status << QString(reason);
    };
    const char* updated = "outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4";
    row("unsigned", makeExe("1.0.0.4", {}, false), kSignatureFailed,
        "outcome: failed: download: the image is not signed");
    row("another publisher", makeExe("1.0.0.4", {.signer = Signer::OtherPublisher}),
        kSignatureFailed,
        "outcome: failed: verifying the file: signed by another publisher; signer CN=");
    row("rogue root with the same name", makeExe("1.0.0.4", {.signer = Signer::RogueRoot}),
        kSignatureFailed,
        "outcome: failed: verifying the file: signer does not chain to the trust anchor; signer");
    std::string flipped = newExe;
    flipped[0x600] ^= 0x01;
    row("flipped byte in the code", flipped, kSignatureFailed,
        "outcome: failed: verifying the file: image hash does not match the signature");
    // Validly signed, but not what was offered: a rollback, or a publishing mistake.
    row("older signed build under a newer version text", makeExe("1.0.0.2"), kWrongVersion,
        "outcome: failed: verifying the file: the file is version 1.0.0.2, where the server "
        "offered 1.0.0.4");
    row("newer signed build than offered", makeExe("1.0.0.9"), kWrongVersion,
        "outcome: failed: verifying the file: the file is version 1.0.0.9, where the server "
        "offered 1.0.0.4");
    // Validly signed and of the offered version, but another of the maker's programs.
    const auto named = namedExe("1.0.0.3", "Pelmora.exe", "Pelmora");
    const auto unnamed = namedExe("1.0.0.3", "", "");
    const auto updater = namedExe("1.0.0.4", "PelmoraUpdate.exe", "Pelmora");
    row("named like the installed one", namedExe("1.0.0.4", "Pelmora.exe", "Pelmora"), kDone,
        updated, named);
    row("named like the installed one, other letter case",
        namedExe("1.0.0.4", "PELMORA.EXE", "pelmora"), kDone, updated, named);
    row("the maker's updater over a named Pelmora.exe", updater, kWrongVersion,
        "outcome: failed: verifying the file: the file names another program (OriginalFilename "
        "\"PelmoraUpdate.exe\", ProductName \"Pelmora\"), where Pelmora.exe has "
        "OriginalFilename \"Pelmora.exe\", ProductName \"Pelmora\"",
        named);
    row("the maker's updater over an unnamed Pelmora.exe", updater, kWrongVersion,
        "outcome: failed: verifying the file: the file names another program (OriginalFilename "
        "\"PelmoraUpdate.exe\", ProductName \"Pelmora\"), where Pelmora.exe has "
        "OriginalFilename \"\", ProductName \"\"",
        unnamed);
    row("neither named", namedExe("1.0.0.4", "", ""), kDone, updated, unnamed);
  }
  void verifyStep() {
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, body);
    QFETCH(QString, status);
    QFETCH(QString, reason);
    const std::string old = installed.isEmpty() ? oldExe : installed.toStdString();
    const std::string offered = body.toStdString();
    auto run = start(offered, {}, "1.0.0.4", {},
                     [&old](UpdaterFolder& f) { return writeFile(f.mainExe(), old); });
    QVERIFY(run);
    if (status != kDone) {
      verifyFailedWith(*run, status, old);
      QVERIFY(run->folder.logged(reason.toStdString()));
      return;
    }
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QVERIFY(readFile(run->folder.mainExe()) == offered);
    QVERIFY(!std::filesystem::exists(run->folder.temp()));
    QVERIFY(run->folder.logged(reason.toStdString()));
  }

  void tempFileCannotBeWritten() {
    // A folder under the temporary name: creating the file there fails even as root.
    auto run = start(newExe, {}, "1.0.0.4", {}, [this](UpdaterFolder& f) {
      return writeFile(f.mainExe(), oldExe) && std::filesystem::create_directory(f.temp());
    });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kWriteFailed);
    QVERIFY(readFile(run->folder.mainExe()) == oldExe);
  }

  void tempFileSwappedAfterTheCheckIsNotPlaced() {
    // Whoever swaps the verified file for another just before the rename gets nothing in.
    std::filesystem::path temp;
    auto run = start(newExe, {}, "1.0.0.4", [&](UpdaterSettings& s) {
      temp = s.appDir / layout::kTempName;
      s.onStep = [&temp](const char* step) {
        if (std::string_view(step) != "replace") return;
        std::filesystem::remove(temp);
        writeFile(temp, "MZevil");
      };
    });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kWriteFailed);
    QVERIFY(readFile(run->folder.mainExe()) == oldExe);
  }

  void announcedLengthBeyondTheFreeSpaceFailsAtOnce() {
    // A petabyte can't fit: refused before the first byte is written, not when the disk is full.
    Reply huge{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nMZ",
               .stallAfterCut = true};
    huge.cutAfter = huge.bytes.size();
    auto run = start(newExe, huge, "1.0.0.4",
                     [](UpdaterSettings& s) { s.maxDownload = std::uint64_t{1} << 62; });
    QVERIFY(run);
    verifyFailedWith(*run, kWriteFailed);
  }

  // The file's own headers tell where it ends before its body has come. What can't fit, or
  // can't end where the reply says, stops there: the server stalls after what it sends, so a
  // run that waited for more would end at the read limit with another text.
  void sizeFromTheFilesHeaders_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("status");
    // Unsigned, but its headers put a certificate table 60 MiB in; the disk has 20 MiB free.
    PeOptions options;
    options.codeSize = 8192;
    PeImage farTable = buildPeImage(options);
    const std::size_t entry = farTable.fields.dataDirectories + 8 * kPeSecurityDirectory;
    putU32(farTable.bytes, entry, 60u << 20);
    putU32(farTable.bytes, entry + 4, 16384);
    const std::string far(farTable.bytes.begin(), farTable.bytes.end());
    auto row = [](const char* name, const std::string& reply, const QString& status) {
      QTest::newRow(name) << QByteArray(reply.data(), qsizetype(reply.size())) << status;
    };
    row("chunked, the certificate table's end beyond the free space", chunked(far, false),
        kWriteFailed);
    row("announced length short of the certificate table's end",
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + far, kSignatureFailed);
    row("announced length past the certificate table's end",
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newExe.size() + 4096) + "\r\n\r\n" +
            newExe.substr(0, 80000),
        kSignatureFailed);
  }
  // A body the updater stops is explained on its own request's line, not only in the outcome.
  void refusedBodyIsExplainedOnItsRequestLine() {
    auto run = start(makeExe("1.0.0.4", {}, false));
    QVERIFY(run);
    verifyFailedWith(*run, kSignatureFailed);
    QVERIFY(run->folder.logged("GET /pelmora/pelmora.exe: HTTP/1.1 200 OK, failed: stopped by the "
                               "updater's own checks of the body (download: the image is not "
                               "signed)"));
  }

  void sizeFromTheFilesHeaders() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, status);
    auto run = start(newExe, thenStall(reply.toStdString()), "1.0.0.4", [](UpdaterSettings& s) {
      s.readTimeout = std::chrono::seconds(30);
      s.freeSpace = [](const std::filesystem::path&) { return std::uintmax_t{20} << 20; };
    });
    QVERIFY(run);
    QElapsedTimer took;
    took.start();
    verifyFailedWith(*run, status);
    QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
  }

  void chunkedFileThatJustFitsIsPlaced() {
    auto run = start(newExe, {.bytes = chunked({newExe.data(), newExe.size()}, true)}, "1.0.0.4",
                     [this](UpdaterSettings& s) {
                       s.freeSpace = [size = newExe.size()](const std::filesystem::path&) {
                         return std::uintmax_t{size};
                       };
                     });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QVERIFY(readFile(run->folder.mainExe()) == newExe);
  }

  void bodyPastTheFilesEndNeverReachesTheDisk() {
    // The signed file and more in the same chunk. With the file size limit at the file's end,
    // a byte written past it would fail the write; the check refuses the block before that.
    const std::string body = newExe + pattern(1 << 20);
    auto run = start(newExe, {.bytes = chunked(body, true)});
    QVERIFY(run);
    const FileSizeLimit limit(newExe.size());
    QVERIFY(limit.ok());
    verifyFailedWith(*run, kSignatureFailed);
  }

  void targetCannotBeReplaced() {
    // A non-empty folder under the main program's name: no rename can replace it.
    auto run = start(newExe, {}, "1.0.0.4", {}, [](UpdaterFolder& f) {
      return std::filesystem::create_directory(f.mainExe()) && writeFile(f.mainExe() / "keep", "k");
    });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kReplaceFailed);
    QVERIFY(run->folder.logged(
        "outcome: failed: replacing Pelmora.exe: the rename failed (rename: 21 Is a directory)"));
    QVERIFY(std::filesystem::is_directory(run->folder.mainExe()));
    QVERIFY(readFile(run->folder.mainExe() / "keep") == "k");
    QVERIFY(!std::filesystem::exists(run->folder.temp()));
    // The status asks the user to close Pelmora: the close doesn't offer to start it again.
    WindowControls(*run->window).cancel->click();
    QVERIFY(!run->window->isVisible());
    QVERIFY(run->boxes.boxes().empty());
  }

  void logHoldsNoCookie() {
    // The server's session cookie goes back with the later requests; its value is nobody's
    // business, whatever the log says of them.
    Run run;
    QVERIFY(writeFile(run.folder.mainExe(), oldExe));
    const std::pair<std::string, std::string> cookie{"Set-Cookie", "session=k9Vq7Zr2; Path=/"};
    UpdateOffer offer("1.0.0.4", newExe);
    offer.version = {.bytes = response(200, "1.0.0.4", {cookie})};
    offerUpdate(run.server, offer);
    auto settings = run.folder.settings(run.server.host());
    settings.trust = pki->trust();
    TfrmUpdate window(std::move(settings));
    window.show();
    QVERIFY(waitForFinish(window));
    QCOMPARE(WindowControls(window).cell(1, 1), kDone);
    QVERIFY(run.server.requests().back().find("Cookie: session=k9Vq7Zr2") != std::string::npos);
    QVERIFY(run.folder.logged("outcome: Pelmora.exe updated from 1.0.0.3 to 1.0.0.4"));
    QVERIFY(readFile(run.folder.log()).find("k9Vq7Zr2") == std::string::npos);
  }

  void wholeUpdateThroughAnAuthenticatingProxy() {
    // The proxy of the user's environment, with its credentials in its URL: the update goes
    // through it, and the log names the proxy and where it came from, never the password.
    Squid squid({{}, {{"alice", "k7 horse battery"}}});
    QVERIFY2(squid.ok(), squid.error().c_str());
    auto run =
        start(newExe, {}, "1.0.0.4", [](UpdaterSettings& s) { s.proxy = net::systemProxyFor; });
    QVERIFY(run);
    const std::string proxy = "127.0.0.1:" + std::to_string(squid.authPort());
    qputenv("http_proxy", QByteArray::fromStdString("http://alice:k7%20horse%20battery@" + proxy));
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    QVERIFY(waitForFinish(*run->window));
    qunsetenv("http_proxy");
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QVERIFY(readFile(run->folder.mainExe()) == newExe);
    QVERIFY(squid.accessLog().find("GET http://" + run->server.host() + "/pelmora/pelmora.exe") !=
            std::string::npos);
    QVERIFY(run->folder.logged(": proxy " + proxy + " (http_proxy)\n"));
    const std::string log = readFile(run->folder.log());
    QVERIFY(log.find("k7") == std::string::npos);
    QVERIFY(log.find("alice") == std::string::npos);
  }

  void proxySettingsAreReadOnceAndNotWaitedForLong() {
    // Settings that take long to read (auto-detection on a network without it) hold the run
    // up only to the limit, then it goes direct; and they are read once, not per request.
    const auto reads = std::make_shared<std::atomic<int>>(0);
    auto run = start(newExe, {}, "1.0.0.4", [reads](UpdaterSettings& s) {
      s.proxyLookupLimit = std::chrono::milliseconds(300);
      s.proxy = [reads](std::string_view) {
        ++*reads;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return net::ProxyRoute{net::ProxyServer{"127.0.0.1", 9, "", ""}, "slow settings"};
      };
    });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QCOMPARE(reads->load(), 1);
    QVERIFY(run->folder.logged(": direct (the proxy settings took too long to read)\n"));
  }

  void logThatCannotBeWrittenChangesNothing() {
    // Both places lie under a file, so neither can hold a folder: not even root writes there.
    auto run = start(newExe, {}, "1.0.0.4", [](UpdaterSettings& s) {
      s.logFolder = s.appDir / layout::kMainName / "log";
      s.logFallback = s.appDir / layout::kMainName / "state";
    });
    QVERIFY(run);
    QVERIFY(waitForFinish(*run->window));
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QVERIFY(readFile(run->folder.mainExe()) == newExe);
    QVERIFY(run->boxes.boxes().empty());
    QVERIFY(!std::filesystem::exists(run->folder.log()));
  }

  // The server's answers to another attempt after a cut at half the file: what ends up as
  // Pelmora.exe, what the second request asked for, and every byte the server sent.
  void retryAfterCut_data() {
    QTest::addColumn<std::vector<Reply>>("replies");  // to the executable's GETs, in turn
    QTest::addColumn<QByteArray>("placed");           // Pelmora.exe at the end
    QTest::addColumn<QByteArray>("ifRange");          // of the second GET; empty: it has no Range
    QTest::addColumn<quint64>("sent");                // bytes of the executable's replies
    QTest::addColumn<quint64>("unread");  // ... of which the client may stop the sending
    QTest::addColumn<int>("gets");        // of the executable, every attempt counted
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string other = makeExe("1.0.0.4", {}, true, 500 * 1024);
    const std::size_t size = newExe.size();
    const std::size_t half = size / 2;
    const Headers v1 = {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}};
    const auto cutAtHalf = [&](const Headers& headers) {
      Reply reply{.bytes = response(200, newExe, headers)};
      reply.cutAfter = reply.bytes.size() - (size - half);
      return reply;
    };
    const auto rest = [&](std::size_t from, std::size_t complete) {
      return Reply{.bytes = response(206, std::string_view(newExe).substr(from),
                                     {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                            std::to_string(size - 1) + "/" +
                                                            std::to_string(complete)},
                                      {"ETag", "\"v1\""}})};
    };
    const Reply cut = cutAtHalf(v1);
    const Reply whole{.bytes = response(200, newExe, v1)};
    const auto bytes = [](const std::string& b) {
      return QByteArray(b.data(), qsizetype(b.size()));
    };
    const auto sent = [](std::initializer_list<std::size_t> parts) {
      quint64 total = 0;
      for (std::size_t part : parts) total += part;
      return total;
    };
    const auto length = [](const Reply& r) { return std::min(r.cutAfter, r.bytes.size()); };
    const QByteArray tag("\"v1\"");

    QTest::newRow("the rest as a 206")
        << std::vector<Reply>{cut, rest(half, size)} << bytes(newExe) << tag
        << sent({length(cut), rest(half, size).bytes.size()}) << quint64{0} << 2;
    const Reply early = rest(half - 100, size);
    QTest::newRow("a 206 at another offset starts over")
        << std::vector<Reply>{cut, early, whole} << bytes(newExe) << tag
        << sent({length(cut), early.bytes.size(), whole.bytes.size()})
        << quint64{early.bytes.size()} << 3;
    const Reply longer = rest(half, size + 1);
    QTest::newRow("a 206 of another full length starts over")
        << std::vector<Reply>{cut, longer, whole} << bytes(newExe) << tag
        << sent({length(cut), longer.bytes.size(), whole.bytes.size()})
        << quint64{longer.bytes.size()} << 3;
    Reply shortRest = rest(half, size);
    shortRest.bytes =
        response(206, std::string_view(newExe).substr(half, size - half - 100),
                 {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size)},
                  {"ETag", "\"v1\""}});
    QTest::newRow("a 206 whose length isn't its range's starts over")
        << std::vector<Reply>{cut, shortRest, whole} << bytes(newExe) << tag
        << sent({length(cut), shortRest.bytes.size(), whole.bytes.size()})
        << quint64{shortRest.bytes.size()} << 3;
    QTest::newRow("a 200 starts over with its body")
        << std::vector<Reply>{cut, whole} << bytes(newExe) << tag
        << sent({length(cut), whole.bytes.size()}) << quint64{0} << 2;
    const Reply plainCut = cutAtHalf({{"Accept-Ranges", "bytes"}});
    const Reply plainWhole{.bytes = response(200, newExe)};
    QTest::newRow("no validator: the whole again")
        << std::vector<Reply>{plainCut, plainWhole} << bytes(newExe) << QByteArray()
        << sent({length(plainCut), plainWhole.bytes.size()}) << quint64{0} << 2;
    const char* date = "Tue, 15 Dec 2026 08:00:00 GMT";
    const Reply weakCut =
        cutAtHalf({{"ETag", "W/\"v1\""}, {"Last-Modified", date}, {"Accept-Ranges", "bytes"}});
    QTest::newRow("a weak entity tag: the date asks")
        << std::vector<Reply>{weakCut, rest(half, size)} << bytes(newExe) << QByteArray(date)
        << sent({length(weakCut), rest(half, size).bytes.size()}) << quint64{0} << 2;
    const Reply changed{.bytes = response(200, other, {{"ETag", "\"v2\""}})};
    QTest::newRow("the file changed: the new one whole")
        << std::vector<Reply>{cut, changed} << bytes(other) << tag
        << sent({length(cut), changed.bytes.size()}) << quint64{0} << 2;
    Reply headOnly = rest(half, size);
    headOnly.cutAfter = headOnly.bytes.size() - (size - half);
    QTest::newRow("cut four times: the old file stays")
        << std::vector<Reply>{cut, headOnly} << bytes(oldExe) << tag
        << sent({length(cut), length(headOnly), length(headOnly), length(headOnly)}) << quint64{0}
        << 4;
    // A start-over is an attempt too: a server that answers every resume with a range that
    // isn't the rest can't keep the download going past four requests.
    const std::vector<Reply> wrongEveryTime{cut, early, cut, early, cut, early, cut};
    QTest::newRow("every resume a 206 that isn't the rest: four GETs")
        << wrongEveryTime << bytes(oldExe) << tag
        << sent({length(cut), early.bytes.size(), length(cut), early.bytes.size()})
        << quint64{2 * early.bytes.size()} << 4;
    const Reply missing{.bytes = response(404, "Not Found")};
    QTest::newRow("a 404 to the retry is final")
        << std::vector<Reply>{cut, missing} << bytes(oldExe) << tag
        << sent({length(cut), missing.bytes.size()}) << quint64{0} << 2;
  }
  void retryAfterCut() {
    QFETCH(std::vector<Reply>, replies);
    QFETCH(QByteArray, placed);
    QFETCH(QByteArray, ifRange);
    QFETCH(quint64, sent);
    QFETCH(quint64, unread);
    QFETCH(int, gets);
    auto run = start(newExe, replies.front(), "1.0.0.4",
                     [](UpdaterSettings& s) {
                       s.retryPauses = {kShortPause, kShortPause, kShortPause};
                     },
                     {}, {replies.begin() + 1, replies.end()});
    QVERIFY(run);
    const std::string expected = placed.toStdString();
    if (expected == oldExe) {
      verifyFailedWith(*run, kNetworkFailed);
    } else {
      QVERIFY(waitForFinish(*run->window));
      QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
      QVERIFY(readFile(run->folder.mainExe()) == expected);
      QVERIFY(!std::filesystem::exists(run->folder.temp()));
    }
    const auto requests = run->server.requests();
    QCOMPARE(downloadRequests(run->server), std::size_t(gets));
    QVERIFY(requests.size() >= 4);
    const std::string second = requests[3];
    const std::string range = "Range: bytes=" + std::to_string(newExe.size() / 2) + "-\r\n";
    QCOMPARE(second.find("Range:") != std::string::npos, !ifRange.isEmpty());
    if (!ifRange.isEmpty()) {
      QVERIFY2(
          second.find(range + "If-Range: " + ifRange.toStdString() + "\r\n") != std::string::npos,
          second.c_str());
    }
    // The version reply and the size probe's head besides the executable's replies.
    const UpdateOffer offered("1.0.0.4", newExe);
    const quint64 others = offered.version.bytes.size() + offered.size.bytes.size();
    const quint64 total = run->server.bytesSent();
    QVERIFY2(total <= others + sent && total + unread >= others + sent,
             qPrintable(QStringLiteral("%1 sent, %2 scripted").arg(total).arg(others + sent)));
  }

  // A close during the transfer, or during a pause between attempts, stops the download at
  // once: the window ends without the question, the old program and no temporary file left.
  void closeStopsTheDownload_data() {
    QTest::addColumn<int>("percent");  // the click once the bar is this far; -1: in a pause
    QTest::newRow("at the start") << 1;
    QTest::newRow("at half") << 50;
    QTest::newRow("near the end") << 90;
    QTest::newRow("in the pause after a cut") << -1;
  }
  void closeStopsTheDownload() {
    QFETCH(int, percent);
    const std::string full = response(200, newExe);
    Reply download{.bytes = full, .piece = 16 * 1024, .pieceDelay = std::chrono::milliseconds(50)};
    if (percent < 0) download = {.bytes = full, .cutAfter = full.size() - newExe.size() / 2};
    bool pausing = false;
    auto run = start(newExe, download, "1.0.0.4", [&pausing](UpdaterSettings& s) {
      s.retryPauses = {std::chrono::seconds(20)};
      s.onStep = [&pausing](const char* step) { pausing = std::string_view(step) == "pause"; };
    });
    QVERIFY(run);
    WindowControls c(*run->window);
    // The run holds the event loop; the click has to come from inside its message pumping.
    QElapsedTimer sinceClick;
    int shownAtClick = 0;
    QTimer clicker;
    clicker.setInterval(10);
    connect(&clicker, &QTimer::timeout, [&] {
      // The bar counts the download's bytes once its reply has begun; before that it still
      // stands full from the steps before.
      const bool due = percent < 0
                           ? pausing
                           : c.progressBar->maximum() == int(newExe.size()) &&
                                 c.progressBar->value() >= int(newExe.size()) * percent / 100 &&
                                 c.progressBar->value() > 0;
      if (!due || c.cell(1, 1) != QStringLiteral("下载中(HTTP)...")) return;
      clicker.stop();
      shownAtClick = c.progressBar->value();
      c.cancel->click();
      sinceClick.start();
    });
    clicker.start();
    QTRY_VERIFY_WITH_TIMEOUT(!run->window->isVisible(), 20000);
    QVERIFY(sinceClick.isValid());
    // Within one wait step of the client; generous for sanitizer builds.
    QVERIFY2(sinceClick.elapsed() < 3000, qPrintable(QString::number(sinceClick.elapsed())));
    QCOMPARE(c.cell(1, 1), QStringLiteral("下载中(HTTP)..."));  // no outcome text
    QVERIFY(readFile(run->folder.mainExe()) == oldExe);
    QVERIFY(!std::filesystem::exists(run->folder.temp()));
    QVERIFY(run->boxes.boxes().empty());
    if (percent < 0) return;
    // The log says how much had come when the transfer was stopped: at least what the bar
    // showed, at most the whole.
    const std::string log = readFile(run->folder.log());
    const std::string stopped =
        "GET /pelmora/pelmora.exe: HTTP/1.1 200 OK, failed: the transfer was cancelled, ";
    const std::size_t at = log.find(stopped);
    QVERIFY2(at != std::string::npos, log.c_str());
    unsigned long long received = 0, length = 0;
    QCOMPARE(
        std::sscanf(log.c_str() + at + stopped.size(), "%llu bytes of %llu", &received, &length),
        2);
    QCOMPARE(length, static_cast<unsigned long long>(newExe.size()));
    QVERIFY2(received >= static_cast<unsigned long long>(shownAtClick) && received > 0 &&
                 received <= length,
             log.c_str());
  }

  void closeDuringTheFlushLetsTheRunFinish() {
    TfrmUpdate* window = nullptr;
    bool stillVisible = false;
    auto run = start(newExe, {}, "1.0.0.4", [&](UpdaterSettings& s) {
      s.onStep = [&](const char* step) {
        if (std::string_view(step) != "write") return;
        window->close();  // taken as the flush begins
        stillVisible = window->isVisible();
      };
    });
    QVERIFY(run);
    window = run->window.get();
    QTRY_VERIFY_WITH_TIMEOUT(!run->window->isVisible(), 20000);
    QVERIFY(stillVisible);
    QCOMPARE(WindowControls(*run->window).cell(1, 1), kDone);
    QVERIFY(readFile(run->folder.mainExe()) == newExe);
    QVERIFY(!std::filesystem::exists(run->folder.temp()));
    QVERIFY(run->boxes.boxes().empty());  // no question: the close was asked for earlier
  }
};

QTEST_MAIN(TestDownload)
#include "tst_download.moc"
