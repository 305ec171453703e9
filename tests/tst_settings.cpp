// What ships: the limits and pauses a build without test settings runs with. Each is written
// once in the code and described in the docs; a change to one of them shows up here first, so
// that it is made on purpose and the docs follow.
#include <QTest>

#include "run/settings.h"

using namespace std::chrono_literals;

class TestSettings : public QObject {
  Q_OBJECT

 private slots:
  void limitsAsShipped() {
    const pelmora::UpdaterSettings s = pelmora::buildSettings();
    QCOMPARE(s.proxyLookupLimit, 10s);
    QCOMPARE(s.connectTimeout, 120s);
    QCOMPARE(s.readTimeout, 60s);
    QCOMPARE(s.requestDeadline, 60s);
    QCOMPARE(s.minimumProgressBytes, std::uint64_t{1024});
    QCOMPARE(s.minimumProgressWindow, 60s);
    QCOMPARE(s.maxVersionReply, std::uint64_t{64 * 1024});
    QCOMPARE(s.maxDownload, std::uint64_t{PELMORA_DOWNLOAD_CAP_MIB} << 20);
    QCOMPARE(s.startPause, 500ms);
  }

  // A download cut short is asked for four times in all, after these pauses.
  void retryPausesAsShipped() {
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s};
    QVERIFY(pelmora::buildSettings().retryPauses == expected);
  }

  // The shipped program follows the user's proxy settings, writes its log beside Pelmora.exe,
  // reads the administrator's policy where only root may have written it, and starts
  // Pelmora.exe through the desktop. Built without an offer key (as the tests' build is), it
  // asks for no offer, and reads the system's clock.
  void behaviourAsShipped() {
    const pelmora::UpdaterSettings s = pelmora::buildSettings();
    QVERIFY(s.proxy);
    QVERIFY(s.writeLog);
    QVERIFY(s.logFolder.empty());
    QVERIFY(s.logFallback.empty());
    QVERIFY(s.appDir.empty());
    QVERIFY(!s.launch);
    QVERIFY(!s.freeSpace);
    QVERIFY(!s.offerKey);
    QVERIFY(!s.clock);
    QCOMPARE(s.policyLocation, std::string("/etc/pelmora/update-policy"));
  }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
