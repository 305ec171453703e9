// Whole runs of the update window against a scripted loopback server: the start-up state, the
// check's outcomes, the requests as the server sees them, the progress bar, and closing.
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "pewriter.h"
#include "updateoffer.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// Each test prepares a folder and the server's replies, shows a window and then looks at what the
// run left behind. UpdaterFolder supplies the settings that point the window at the server, and
// keeps the launches and log lines; BoxAnswerer answers the message boxes and records them. A
// check that ends as up to date, failed or turned off closes the window, so those tests wait for
// it to disappear. A run that gets as far as the download leaves it open, and there waitForFinish
// marks the end. Replies, settings and the answerer have to be in place before the event loop
// runs, because the run starts from it.
const QString kUpToDateTitle = QStringLiteral("感谢使用Pelmora在线升级．");
const QString kUpToDateText =
    QStringLiteral("您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．");
const QString kFailedTitle = QStringLiteral("无法获取服务器更新资料．");
const QString kFailedText = QStringLiteral("无法连接升级服务器或服务器资料有误，请稍后再试．");
const QString kQuestion = QStringLiteral("在线升级完成，是否现在运行Pelmora?");

// Writes a main program whose file version is packed into two 32-bit words, 16 bits a part:
// 0x00010000 and 0x00000003 make 1.0.0.3. QVERIFY returns from this helper alone, so after a
// failed write the test is marked as failed but its body still goes on.
void installMain(UpdaterFolder& folder, std::uint32_t ms, std::uint32_t ls) {
  PeOptions options;
  options.fileVersion = FileVersion{ms, ls};
  const auto image = buildPe(options);
  QVERIFY(writeFile(folder.mainExe(), image));
}

// The exact text expected on the wire, header order included. It ends in an empty line, so a
// caller adds a further header by inserting it two characters before the end.
std::string request(const char* method, const char* path, const std::string& host) {
  return std::string(method) + " " + path +
         " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + host +
         "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy "
         "Library)\r\n\r\n";
}

// A newer version whose download fails: the run ends at once and leaves the window open.
UpdateOffer updateThatFails() {
  UpdateOffer offer("1.0.0.4", "");
  offer.downloads = {{.bytes = response(404, "gone")}};
  return offer;
}

// A reply of the scripted server, and the request it answers.
struct Scripted {
  std::string method;
  std::string path;
  Reply reply;
};
using Script = std::vector<Scripted>;

}  // namespace

// QTest keeps table cells as QVariant, so a Script needs a metatype to be a column. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(Script)

class TestWindow : public QObject {
  Q_OBJECT

 private slots:
  // Nothing here waits between show() and the checks, so these are the texts and values from
  // before the run.
  void startsWaitingWithHeaderRow() {
    UpdaterFolder folder;
    HttpServer server;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    WindowControls c(window);
    QCOMPARE(window.windowTitle(), QStringLiteral("Pelmora在线升级"));
    QCOMPARE(window.size(), QSize(481, 386));
    QCOMPARE(c.title->text(), QStringLiteral("正在等待执行更新"));
    QCOMPARE(c.msgCaption->text(), QStringLiteral("正在更新"));
    QCOMPARE(c.cancel->text(), QStringLiteral("取消"));
    // cell takes the column first and the row second. Row 0 holds the headings, row 1 the file
    // being updated.
    QCOMPARE(c.cell(0, 0), QStringLiteral("下载内容"));
    QCOMPARE(c.cell(1, 0), QStringLiteral("状态"));
    QCOMPARE(c.cell(0, 1), QString());
    QCOMPARE(c.progressBar->minimum(), 0);
    QCOMPARE(c.progressBar->maximum(), 100);
    QCOMPARE(c.progressBar->value(), 0);
    QVERIFY(!c.progressBar->isTextVisible());
  }

  // As a Windows dialog draws them: the grid's fixed row starts its texts at the left, and the
  // status box's title stands on the frame's top line, which runs through its glyphs.
  void headerTextAndStatusTitleSitAsOnWindows() {
    UpdaterFolder folder;
    HttpServer server;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    WindowControls c(window);
    // Grey below 100 counts as ink, which leaves out light backgrounds and pale lines.
    const auto dark = [](const QImage& image, int x, int y) {
      return qGray(image.pixel(x, y)) < 100;
    };

    QHeaderView* header = c.grid->horizontalHeader();
    const QImage heading = header->grab().toImage();
    const int sectionWidth = header->sectionSize(0);
    int firstInk = -1;
    // Columns are scanned from left to right, so the first hit is the text's left edge. The two
    // outer pixels on each side are skipped, or the section's border could pass for text.
    for (int x = 2; x < sectionWidth - 2 && firstInk < 0; ++x)
      for (int y = 2; y < heading.height() - 2; ++y)
        if (dark(heading, x, y)) {
          firstInk = x;
          break;
        }
    QVERIFY(firstInk >= 0);
    // Text centred in the section would begin well past the first eighth of its width.
    QVERIFY2(firstInk < sectionWidth / 8, qPrintable(QString::number(firstInk)));

    auto* box = window.findChild<QGroupBox*>(QStringLiteral("GroupBox1"));
    QVERIFY(box != nullptr);
    const QImage status = box->grab().toImage();
    // The pixel in the middle of the box serves as the background colour that the frame is told
    // apart from.
    const QRgb face = status.pixel(status.width() / 2, status.height() / 2);
    int frameTop = -1;  // the first row that isn't the face, far right of the title
    for (int y = 0; y < status.height() && frameTop < 0; ++y)
      if (status.pixel(status.width() - 20, y) != face) frameTop = y;
    // Both start at impossible values: if no ink is found, glyphTop stays at the image height and
    // the check below fails instead of passing by accident.
    int glyphTop = status.height(), glyphBottom = -1;
    for (int y = 0; y < status.height() / 2; ++y)
      for (int x = 4; x < 60; ++x)  // the title, clear of the frame's left edge
        if (dark(status, x, y)) {
          glyphTop = std::min(glyphTop, y);
          glyphBottom = std::max(glyphBottom, y);
        }
    // The frame row must lie strictly between the first and last ink rows. Glyphs in rows 2 to 13
    // with the frame in row 7 pass; a title wholly below or above the line does not.
    QVERIFY2(glyphTop < frameTop && frameTop < glyphBottom,
             qPrintable(QStringLiteral("glyphs %1-%2, frame %3")
                            .arg(glyphTop)
                            .arg(glyphBottom)
                            .arg(frameTop)));
  }

  void closeBeforeFirstTickEndsWithoutQuestion() {
    UpdaterFolder folder;
    HttpServer server;
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    WindowControls(window).cancel->click();
    QVERIFY(!window.isVisible());
    // Time for a start that is still pending to show itself. Without the wait, the two checks
    // below would pass even if the run began a moment later.
    QTest::qWait(300);
    QVERIFY(boxes.boxes().empty());
    QCOMPARE(server.requests().size(), std::size_t{0});  // the run never started
  }

  void upToDate_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("answer");
    QTest::newRow("same version, No") << QByteArray("1.0.0.3") << int(QMessageBox::No);
    QTest::newRow("same version with line break, Yes")
        << QByteArray("1.0.0.3\r\n") << int(QMessageBox::Yes);
    // A lower version on the server ends like an equal one: no downgrade is offered.
    QTest::newRow("older on the server") << QByteArray("1.0.0.2") << int(QMessageBox::No);
  }
  void upToDate() {
    QFETCH(QByteArray, reply);
    QFETCH(int, answer);
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    server.on("GET", layout::kVersionPath, {.bytes = response(200, reply.toStdString())});
    // One answer serves every box of the run; it decides something at the closing question, where
    // Yes launches the main program.
    BoxAnswerer boxes(static_cast<QMessageBox::StandardButton>(answer));
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    // The window goes once both boxes are answered. The object lives on, so its texts can still be
    // read below.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);

    WindowControls c(window);
    QCOMPARE(c.title->text(), kUpToDateTitle);
    QCOMPARE(c.msgCaption->text(), kUpToDateText);
    // isHidden, not !isVisible: in a closed window every child is invisible, whereas isHidden is
    // true only if the bar itself was hidden.
    QVERIFY(c.progressBar->isHidden());
    QCOMPARE(c.cancel->text(), QStringLiteral("完成"));
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[0].text, kUpToDateText);
    QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("在线升级"));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.boxes()[1].text, kQuestion);
    QCOMPARE(boxes.boxes()[1].caption, QStringLiteral("在线升级"));
    QCOMPARE(boxes.boxes()[1].icon, QMessageBox::Question);
    if (answer == QMessageBox::Yes) {
      QCOMPARE(folder.launched.size(), std::size_t{1});
      QCOMPARE(folder.launched[0], folder.mainExe());
    } else {
      QVERIFY(folder.launched.empty());
    }
    // Only the version query went out: nothing newer means no size probe.
    QCOMPARE(server.requests().size(), std::size_t{1});
  }

  void checkFailure_data() {
    QTest::addColumn<bool>("listening");  // false: nothing listens on the server's port
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("reason");  // in the log
    const std::string version = layout::kVersionPath;
    // Wraps raw reply bytes as a script of one step, for the rows that fail at the version query
    // already.
    const auto versionReply = [&](std::string bytes) {
      return Script{{"GET", version, {.bytes = std::move(bytes)}}};
    };
    const QString notVersion = "version query: the reply is not a version";
    QTest::newRow("no server")
        << false << Script{}
        << "version query: connection refused or unreachable (connect: 111 Connection refused)";
    QTest::newRow("404") << true << versionReply(response(404, "Not Found"))
                         << "version query: failing status: HTTP/1.1 404 Not Found";
    // The run fails on the 302 itself, and the log quotes that status rather than anything about
    // the target.
    QTest::newRow("redirect") << true
                              << versionReply(
                                     response(302, "", {{"Location", "http://elsewhere/v.asp"}}))
                              << "version query: failing status: HTTP/1.1 302 Found";
    // The page contains a number higher than the installed version, and the reply must still not
    // count as one.
    QTest::newRow("HTML page with 200")
        << true << versionReply(response(200, "<html>9.9.9.9</html>")) << notVersion;
    QTest::newRow("empty body") << true << versionReply(response(200, "")) << notVersion;
    // 70000 bytes against a limit of 65536. The logged reason is the size, not the form of the
    // text.
    QTest::newRow("reply over 64 KiB")
        << true << versionReply(response(200, std::string(70000, '1')))
        << "version query: reply body too large";
    QTest::newRow("size probe fails")
        << true
        << Script{{"GET", version, {.bytes = response(200, "1.0.0.4")}},
                  {"HEAD", layout::kExecutablePath, {.bytes = response(500, "")}}}
        << "size query: failing status: HTTP/1.1 500";
    // Without the Location header this same reply would announce an update; the header alone turns
    // a 200 into a failure.
    QTest::newRow("200 with Location")
        << true << versionReply(response(200, "1.0.0.4", {{"Location", "/x"}}))
        << "version query: failing status: HTTP/1.1 200 OK";
  }
  void checkFailure() {
    QFETCH(bool, listening);
    QFETCH(Script, script);
    QFETCH(QString, reason);
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    // Held by pointer so that the server can be destroyed before the window exists. Its host is
    // copied first, since the settings need the address either way.
    auto server = std::make_unique<HttpServer>();
    const std::string host = server->host();
    for (const Scripted& step : script) server->on(step.method, step.path, step.reply);
    // The address stays valid but nothing listens there any more, so the connect is refused at
    // once instead of timing out.
    if (!listening) server.reset();
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(host));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);

    WindowControls c(window);
    QCOMPARE(c.title->text(), kFailedTitle);
    QCOMPARE(c.msgCaption->text(), kFailedText);
    QCOMPARE(c.cancel->text(), QStringLiteral("完成"));
    QVERIFY(c.progressBar->isHidden());
    // No failure leaves a half-filled row, not even the one at the size probe, where the version
    // had arrived.
    QCOMPARE(c.cell(0, 1), QString());
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[0].text, kFailedText);
    QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("在线升级"));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Warning);
    // Nothing was updated: the question must not say the upgrade is complete.
    QCOMPARE(boxes.boxes()[1].text, QStringLiteral("在线升级未完成，是否现在运行Pelmora?"));
    QCOMPARE(boxes.boxes()[1].icon, QMessageBox::Question);
    QVERIFY(folder.logged("outcome: failed: " + reason.toStdString()));
  }

  // Updating turned off by the administrator: nothing goes out, the window says so in its
  // headline, its status and a box, and closes as when everything is up to date.
  void turnedOffByPolicy() {
    if (::geteuid() != 0) QSKIP("needs root, to make the policy file root's");
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    const std::filesystem::path policy = folder.path() / "update-policy";
    QVERIFY(writeFile(policy, "UpdatesEnabled=0\n"));
    // Owner and mode are both set outright, so that neither the folder nor the umask decides them.
    QCOMPARE(::chown(policy.c_str(), 0, 0), 0);
    QCOMPARE(::chmod(policy.c_str(), 0644), 0);
    HttpServer server;
    // A newer version is on offer, so a run that ignored the policy would go out for it and be
    // caught by the connection count.
    UpdateOffer offer("1.0.0.4", "");
    offerUpdate(server, offer);
    BoxAnswerer boxes;
    UpdaterSettings settings = folder.settings(server.host());
    settings.policyLocation = policy.string();
    TfrmUpdate window(settings);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);

    const QString turnedOff = QStringLiteral("在线升级已由系统管理员关闭．");
    WindowControls c(window);
    QCOMPARE(c.title->text(), turnedOff);
    QCOMPARE(c.msgCaption->text(), turnedOff);
    QVERIFY(c.progressBar->isHidden());
    QCOMPARE(c.cancel->text(), QStringLiteral("完成"));
    QCOMPARE(c.cell(0, 1), QString());
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[0].text, turnedOff);
    QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("在线升级"));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Information);
    // Nothing was updated: the question says so, as after a failed check.
    QCOMPARE(boxes.boxes()[1].text, QStringLiteral("在线升级未完成，是否现在运行Pelmora?"));
    // Connections are counted rather than requests: even a connect that sends nothing would break
    // the rule.
    QCOMPARE(server.connections(), 0);
    QVERIFY(folder.logged("UpdatesEnabled=0: updating is turned off"));
  }

  void updateDueShowsVersionAndSize_data() {
    QTest::addColumn<QByteArray>("headReply");
    QTest::addColumn<QString>("label");
    QTest::newRow("1.5 MB") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1572864\r\n\r\n")
                            << QStringLiteral("Pelmora 1.0.0.10 文件大小:(1.50MB)");
    // A HEAD reply without a length is no failure: the size counts as unknown and is shown as
    // 0.00KB.
    QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n")
                               << QStringLiteral("Pelmora 1.0.0.10 文件大小:(0.00KB)");
    QTest::newRow("just below a MiB")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1048575\r\n\r\n")
        << QStringLiteral("Pelmora 1.0.0.10 文件大小:(1024.00KB)");
  }
  void updateDueShowsVersionAndSize() {
    QFETCH(QByteArray, headReply);
    QFETCH(QString, label);
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000009);
    HttpServer server;
    UpdateOffer offer = updateThatFails();
    // The reply also carries a line break, which must not get into the label, and a cookie whose
    // path covers the later requests.
    offer.version = {.bytes =
                         response(200, "1.0.0.10\r\n", {{"Set-Cookie", "sid=42; path=/pelmora/"}})};
    offer.size = {.bytes = headReply.toStdString()};
    offerUpdate(server, offer);
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    // The window stays open after a download, so waiting for it to disappear would run into the
    // timeout here.
    QVERIFY(waitForFinish(window));

    WindowControls c(window);
    QCOMPARE(c.cell(0, 1), label);
    QCOMPARE(c.cell(1, 1), QStringLiteral("失败-HTTP 网络出错或源文件不存在."));
    QCOMPARE(c.title->text(), QStringLiteral("执行在线升级完毕."));
    QVERIFY(window.isVisible());  // the download outcome leaves the window open
    QVERIFY(boxes.boxes().empty());

    // The requests byte for byte, the cookie from the version reply on the later two.
    const auto requests = server.requests();
    // In order: the version query, the size probe and the one download attempt, which gets the
    // 404.
    QCOMPARE(requests.size(), std::size_t{3});
    const std::string host = server.host();
    QCOMPARE(requests[0], request("GET", "/pelmora/versioninfo.asp", host));
    std::string head = request("HEAD", "/pelmora/pelmora.exe", host);
    // Two characters before the end is just ahead of the empty line, which makes the cookie the
    // last header.
    head.insert(head.size() - 2, "Cookie: sid=42\r\n");
    QCOMPARE(requests[1], head);
    std::string get = request("GET", "/pelmora/pelmora.exe", host);
    get.insert(get.size() - 2, "Cookie: sid=42\r\n");
    QCOMPARE(requests[2], get);
    // All three requests went over one connection, kept open between them, also across the HEAD
    // reply that has a length but no body.
    QCOMPARE(server.connections(), 1);

    // Closing now asks; Yes starts the (old) main program.
    boxes.setAnswer(QMessageBox::Yes);
    c.cancel->click();
    QVERIFY(!window.isVisible());
    QVERIFY(boxes.sawQuestion());
    QCOMPARE(folder.launched.size(), std::size_t{1});
  }

  void progressFollowsVersionReply_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::newRow("with length") << QByteArray(
                                        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1.0.0.3")
                                 << 7 << 7;
    QTest::newRow("chunked: unknown length")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
               "chunked\r\n\r\n4\r\n1.0.\r\n3\r\n0.3\r\n0\r\n\r\n")
        << 0 << 0;
  }
  void progressFollowsVersionReply() {
    QFETCH(QByteArray, reply);
    QFETCH(int, maximum);
    QFETCH(int, value);
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    server.on("GET", layout::kVersionPath, {.bytes = reply.toStdString()});
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    WindowControls c(window);
    QCOMPARE(c.title->text(), kUpToDateTitle);
    QCOMPARE(c.progressBar->minimum(), 0);
    // The bar is hidden by now, but keeps the range and value it had at the end of the version
    // reply.
    QCOMPARE(c.progressBar->maximum(), maximum);
    QCOMPARE(c.progressBar->value(), value);
  }

  void closeDuringCheckIsNotedAndRunGoesOn() {
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    // The delay holds the run in its wait for the reply long enough for the 20 ms timer below to
    // strike within it.
    server.on("GET", layout::kVersionPath,
              {.bytes = response(200, "1.0.0.3"), .delay = std::chrono::milliseconds(1500)});
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    // The run holds the event loop; the close has to come from inside its message pumping.
    bool stillVisible = false;
    QString caption;
    // 99 can't come from a real run, so the check below fails if the closer never fired.
    std::size_t boxesAtClose = 99;
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, [&] {
      // Until the server has the request, a close would come before the check and simply end the
      // program, as in closeBeforeFirstTickEndsWithoutQuestion.
      if (server.requests().empty()) return;
      // Stopped before the close, so that the close happens once even if events are handled
      // meanwhile.
      closer.stop();
      window.close();  // taken while the reply is awaited
      stillVisible = window.isVisible();
      caption = WindowControls(window).cancel->text();
      boxesAtClose = boxes.boxes().size();
    });
    closer.start();
    // The up-to-date outcome still comes, with its box and the question.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    // The close was refused at that moment: the window stayed, the button kept its caption and no
    // box came up.
    QVERIFY(stillVisible);
    QCOMPARE(caption, QStringLiteral("取消"));
    QCOMPARE(boxesAtClose, std::size_t{0});
    QCOMPARE(boxes.boxes().size(), std::size_t{2});
    QCOMPARE(boxes.boxes()[1].text, kQuestion);
  }

  void secondUpdaterInTheFolderEndsWithoutTouchingAnything() {
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    // A lock file left behind by a crashed updater blocks nothing.
    QVERIFY(writeFile(folder.path() / "PelmoraUpdate.lock", "x"));
    HttpServer server;
    // The delay keeps the first run busy while the second window finds the folder taken, so the
    // second one's box comes first in the list below.
    server.on("GET", layout::kVersionPath,
              {.bytes = response(200, "1.0.0.3"), .delay = std::chrono::milliseconds(300)});
    {
      // The inner scope destroys both windows at its end, and with them the first one's hold on
      // the folder.
      BoxAnswerer boxes;
      TfrmUpdate first(folder.settings(server.host()));
      TfrmUpdate second(folder.settings(server.host()));
      first.show();
      second.show();
      QTRY_VERIFY_WITH_TIMEOUT(!second.isVisible(), 10000);
      QTRY_VERIFY_WITH_TIMEOUT(!first.isVisible(), 10000);
      QCOMPARE(server.requests().size(), std::size_t{1});  // only the first one asked
      // The second window never reached an outcome: its button still has the starting caption, not
      // the one of a finished run.
      QCOMPARE(WindowControls(second).cancel->text(), QStringLiteral("取消"));
      // One box from the second window, then the outcome and the question of the first.
      QCOMPARE(boxes.boxes().size(), std::size_t{3});
      QCOMPARE(boxes.boxes()[0].text, QStringLiteral("Pelmora在线升级程序已在运行．"));
      QCOMPARE(boxes.boxes()[0].caption, QStringLiteral("在线升级"));
      QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Information);
      QCOMPARE(boxes.boxes()[1].text, kUpToDateText);  // the first one's run, undisturbed
      QCOMPARE(boxes.boxes()[2].text, kQuestion);
    }
    // Once the first has gone (its process ended), the folder is free again.
    BoxAnswerer later;
    TfrmUpdate third(folder.settings(server.host()));
    third.show();
    QTRY_VERIFY_WITH_TIMEOUT(!third.isVisible(), 10000);
    // One more than before: the third window got the folder and sent its own version query.
    QCOMPARE(server.requests().size(), std::size_t{2});
  }

  void returnPressesTheFocusedButton() {
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    server.on("GET", layout::kVersionPath,
              {.bytes = response(200, "1.0.0.4"), .delay = std::chrono::milliseconds(2000)});
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    // This wait runs the event loop, so the first tick has to come later than the exposure. Once a
    // check is running, a close no longer ends the program and the window would stay.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPushButton* cancel = WindowControls(window).cancel;
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Return);  // before the first tick: ends the program
    QVERIFY(!window.isVisible());
    QCOMPARE(server.requests().size(), std::size_t{0});
  }

  // The keyboard alone goes round the tab order (the button, then the grid) and presses the
  // button: at the end of a run, Return on "完成" asks the closing question.
  void keyboardGoesRoundAndPressesTheButton_data() {
    QTest::addColumn<bool>("fromCell");
    QTest::addColumn<bool>("backwards");
    // The rows cover both directions from both stops, because a grid can treat the two keys
    // differently from a button.
    QTest::newRow("Tab from the button") << false << false;
    QTest::newRow("Shift+Tab from the button") << false << true;
    QTest::newRow("Tab from a cell of the grid") << true << false;
    QTest::newRow("Shift+Tab from a cell of the grid") << true << true;
  }
  void keyboardGoesRoundAndPressesTheButton() {
    QFETCH(bool, fromCell);
    QFETCH(bool, backwards);
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    offerUpdate(server, updateThatFails());
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    // Key focus exists only in an active window; without this wait focusWidget() could be null.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(waitForFinish(window));
    WindowControls c(window);
    QCOMPARE(QApplication::focusWidget(), c.cancel);  // the button has it from the start
    if (fromCell) {
      c.grid->setFocus(Qt::MouseFocusReason);
      // A current cell is what makes Tab interesting: by default a QTableWidget uses it to move
      // from cell to cell, and here it must leave the grid.
      c.grid->setCurrentCell(0, 1);
    }
    const auto key = [&] {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                      backwards ? Qt::ShiftModifier : Qt::NoModifier);
    };
    QWidget* const start = QApplication::focusWidget();
    // There are just two stops, so the other one is whichever did not have the focus. The cast
    // gives both branches a common type.
    QWidget* const other = start == c.cancel ? static_cast<QWidget*>(c.grid) : c.cancel;
    key();
    QCOMPARE(QApplication::focusWidget(), other);
    key();
    QCOMPARE(QApplication::focusWidget(), start);
    // Two keys lead back to the start. From the grid that means button, grid, and this third key
    // reaches the button again.
    if (start != c.cancel) key();
    QCOMPARE(QApplication::focusWidget(), c.cancel);

    // Moving the focus must not press anything: the question comes with Return and not before.
    QVERIFY(boxes.boxes().empty());
    QTest::keyClick(c.cancel, Qt::Key_Return);
    QVERIFY(!window.isVisible());
    QVERIFY(boxes.sawQuestion());
  }

  // The focused button carries Windows' focus mark, a dotted frame inside its edge, however
  // the focus came (the first focus, a key, a click), and only while it has the focus.
  void focusedButtonShowsItsFocusMark() {
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    offerUpdate(server, updateThatFails());
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(waitForFinish(window));
    WindowControls c(window);
    // Dark pixels on the ring three pixels inside the button's edge, where no text reaches.
    const auto marked = [&] {
      const QImage image = c.cancel->grab().toImage();
      const QRect ring = image.rect().adjusted(3, 3, -4, -4);
      int dark = 0;
      for (int x = ring.left(); x <= ring.right(); ++x)
        for (int y : {ring.top(), ring.bottom()}) dark += qGray(image.pixel(x, y)) < 128;
      return dark >= ring.width() / 3;
    };
    QCOMPARE(QApplication::focusWidget(), c.cancel);
    QVERIFY(marked());
    QTest::keyClick(c.cancel, Qt::Key_Tab);
    // Checked after each move, so a mark that stays behind when the focus leaves is caught too.
    QVERIFY(!marked());
    QTest::keyClick(c.grid, Qt::Key_Tab);
    QVERIFY(marked());
    // The mouse reason matters: some styles draw a focus frame only after keyboard use, and this
    // mark must not depend on how the focus came.
    c.grid->setFocus(Qt::MouseFocusReason);
    QVERIFY(!marked());
    c.cancel->setFocus(Qt::MouseFocusReason);
    QVERIFY(marked());
  }

  void trickledVersionReplyFailsAtTheDeadline() {
    // Each byte comes well inside the read limit; the whole reply would take three seconds
    // and then say "up to date". The deadline ends it first, as a failed check.
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    // One byte every 40 ms: at the deadline of 500 ms about a dozen bytes have come, not even the
    // whole status line.
    server.on("GET", layout::kVersionPath,
              {.bytes = response(200, "1.0.0.3"),
               .piece = 1,
               .pieceDelay = std::chrono::milliseconds(40)});
    auto settings = folder.settings(server.host());
    settings.requestDeadline = std::chrono::milliseconds(500);
    BoxAnswerer boxes;
    // The changed settings are moved in, so nothing may read them after this line.
    TfrmUpdate window(std::move(settings));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    QCOMPARE(WindowControls(window).title->text(), kFailedTitle);
    QVERIFY(folder.logged(
        "outcome: failed: version query: the request was not over within the request deadline"));
  }

  void noMainProgramStillChecks() {
    UpdaterFolder folder;  // no Pelmora.exe: installed version "0"
    HttpServer server;
    server.on("GET", layout::kVersionPath, {.bytes = response(200, "0.0.0.0")});
    BoxAnswerer boxes;
    TfrmUpdate window(folder.settings(server.host()));
    QCOMPARE(window.GetBuildInfo(), QStringLiteral("0"));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    QCOMPARE(WindowControls(window).title->text(), kUpToDateTitle);
  }

  void escapingExceptionShowsErrorBox() {
    UpdaterFolder folder;
    installMain(folder, 0x00010000, 0x00000003);
    HttpServer server;
    server.on("GET", layout::kVersionPath, {.bytes = response(200, "1.0.0.3")});
    auto settings = folder.settings(server.host());
    // Stands in for the start of the main program and throws out of the closing step, after the
    // check itself has gone well.
    settings.launch = [](const std::filesystem::path&) {
      throw std::runtime_error("cannot start it");
    };
    // Yes is needed here: with No, launch would not be called and nothing would be thrown.
    BoxAnswerer boxes(QMessageBox::Yes);
    TfrmUpdate window(std::move(settings));
    window.show();
    // The exception must not keep the window open or end the test program; it ends up as a third
    // box.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    QCOMPARE(boxes.boxes().size(), std::size_t{3});
    // The exception's own text with a full stop added.
    QCOMPARE(boxes.boxes()[2].text, QStringLiteral("cannot start it."));
    QCOMPARE(boxes.boxes()[2].icon, QMessageBox::Critical);
    // This box is titled with the name of the running program, here the test, and not with the
    // caption of the other boxes.
    QCOMPARE(boxes.boxes()[2].caption, QStringLiteral("tst_window"));
  }
};

// Creates a full QApplication, which the widgets, the focus checks and the timers need.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
