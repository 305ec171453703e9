// Many whole runs of the window against the scripted server with the user acting at random
// instants (clicks, close requests, key presses), seeded so that a failure can be replayed:
// nothing may crash or hang, every box shown is one the design knows, and afterwards
// Pelmora.exe is byte for byte the old or the new file with nothing left beside it.
// PELMORA_ROBUSTNESS_SEED and PELMORA_ROBUSTNESS_RUNS override the seed and the count.
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <chrono>
#include <random>

#include "base/serverlayout.h"
#include "files.h"
#include "httpserver.h"
#include "pewriter.h"
#include "signing.h"
#include "updateoffer.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const QByteArray value = qgetenv(name);
  bool ok = false;
  const auto n = value.toULongLong(&ok);
  return ok ? n : fallback;
}

}  // namespace

class TestRobustness : public QObject {
  Q_OBJECT

 private slots:
  void randomUserDuringWholeRuns() {
    SigningPki pki;
    QVERIFY2(pki.ok(), pki.error().c_str());
    auto exe = [&](const char* version, std::size_t codeSize) {
      PeOptions options;
      options.fileVersion = testing::parseFileVersion(version);
      options.codeSize = codeSize;
      const auto image = pki.sign(buildPe(options), {});
      return std::string(image.begin(), image.end());
    };
    const std::string oldExe = exe("1.0.0.3", 4096);
    const std::string newExe = exe("1.0.0.4", 256 * 1024);

    const QSet<QString> allowedBoxes = {
        QStringLiteral("您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．"),
        QStringLiteral("无法连接升级服务器或服务器资料有误，请稍后再试．"),
        QStringLiteral("在线升级完成，是否现在运行Pelmora?"),
        QStringLiteral("在线升级未完成，是否现在运行Pelmora?"),
    };

    const std::uint64_t seed = envNumber("PELMORA_ROBUSTNESS_SEED", 20261216);
    const std::uint64_t runs = envNumber("PELMORA_ROBUSTNESS_RUNS", 30);
    qInfo("seed %llu, %llu runs", static_cast<unsigned long long>(seed),
          static_cast<unsigned long long>(runs));
    std::mt19937_64 random(seed);
    const auto deadline = std::chrono::steady_clock::now() + 240s;

    for (std::uint64_t run = 0; run < runs && std::chrono::steady_clock::now() < deadline; ++run) {
      const int scenario = int(random() % 5);
      UpdaterFolder folder;
      QVERIFY(writeFile(folder.mainExe(), oldExe));
      HttpServer server;
      const auto slow = std::chrono::milliseconds(random() % 300);
      switch (scenario) {
        case 0:  // up to date
          server.on("GET", layout::kVersionPath,
                    {.bytes = response(200, "1.0.0.3"), .delay = slow});
          break;
        case 1:  // the check fails
          server.on("GET", layout::kVersionPath, {.bytes = response(404, "")});
          break;
        default:  // an update, quick, trickled, or cut short
          UpdateOffer offer("1.0.0.4", newExe);
          offer.version.delay = slow;
          Reply& download = offer.downloads.front();
          if (scenario == 3) {
            download.piece = 16 * 1024;
            download.pieceDelay = 10ms;
          }
          if (scenario == 4) download.cutAfter = newExe.size() / 2;
          offerUpdate(server, offer);
          break;
      }
      BoxAnswerer boxes(random() % 2 ? QMessageBox::Yes : QMessageBox::No);
      auto settings = folder.settings(server.host());
      settings.trust = pki.trust();
      auto window = std::make_unique<TfrmUpdate>(std::move(settings));
      QPushButton* cancel = WindowControls(*window).cancel;
      window->show();

      // Up to four actions at random instants in the first second.
      std::vector<std::unique_ptr<QTimer>> actions;
      const int count = int(random() % 5);
      for (int i = 0; i < count; ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        const int kind = int(random() % 4);
        QWidget* target = window.get();
        connect(timer.get(), &QTimer::timeout, [kind, target, cancel] {
          if (!target->isVisible()) return;
          switch (kind) {
            case 0:
              cancel->click();
              break;
            case 1:
              target->close();
              break;
            case 2:
              QTest::keyClick(cancel, Qt::Key_Return);
              break;
            default:
              QTest::keyClick(target, Qt::Key_Escape);
              break;
          }
        });
        timer->start(int(random() % 1000));
        actions.push_back(std::move(timer));
      }

      // The run ends either by closing the window or by waiting at "完成" for the user.
      const bool ended = QTest::qWaitFor(
          [&] { return !window->isVisible() || cancel->text() == QStringLiteral("完成"); }, 30000);
      QVERIFY2(ended,
               qPrintable(QStringLiteral("run %1 (scenario %2) hangs").arg(run).arg(scenario)));
      QTest::qWait(int(random() % 50));
      if (window->isVisible()) cancel->click();
      QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
      actions.clear();
      window.reset();

      for (const SeenBox& box : boxes.boxes())
        QVERIFY2(allowedBoxes.contains(box.text), qPrintable(box.text));
      const auto now = readFile(folder.mainExe());
      QVERIFY2(now == oldExe || now == newExe, qPrintable(QStringLiteral("run %1").arg(run)));
      if (scenario == 4) QVERIFY(now == oldExe);
      QVERIFY(!std::filesystem::exists(folder.temp()));
    }
  }
};

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
