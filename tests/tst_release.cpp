// The maker's companion: `verify` judges files with the updater's own check, and `publish`
// writes the executable and its version text so that they always agree.
#include <QProcess>
#include <QTest>

#include <map>

#include "files.h"
#include "pewriter.h"
#include "signing.h"
#include "windowharness.h"

using namespace pelmora::testing;

namespace {

struct Result {
  int exitCode = -1;
  QString out;
  QString err;
};

Result release(const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(QCoreApplication::applicationDirPath() + "/../tools/pelmora-release", arguments);
  if (!process.waitForFinished(30000)) return {};
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

QString str(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

class TestRelease : public QObject {
  Q_OBJECT

  std::unique_ptr<SigningPki> pki;
  QTemporaryDir dir;
  std::filesystem::path good, unsignedFile, otherPublisher, named, updater, anchor, rogue;
  std::map<QString, std::filesystem::path> byVersion;  // `good` and others of its kind
  QStringList trust;

 private slots:
  void initTestCase() {
    pki = std::make_unique<SigningPki>();
    QVERIFY2(pki->ok(), pki->error().c_str());
    const std::filesystem::path folder = dir.path().toStdString();
    PeOptions options;
    options.fileVersion = makeVersion(2, 1, 0, 7);
    const auto image = buildPe(options);
    good = folder / "good.exe";
    unsignedFile = folder / "unsigned.exe";
    otherPublisher = folder / "other.exe";
    anchor = folder / "anchor.pem";
    QVERIFY(writeFile(good, pki->sign(image)));
    QVERIFY(writeFile(unsignedFile, image));
    QVERIFY(writeFile(otherPublisher, pki->sign(image, {.signer = Signer::OtherPublisher})));
    // Signed by the publisher too: a named Pelmora.exe, and the maker's updater.
    named = folder / "named.exe";
    updater = folder / "updater.exe";
    options.stringTables = {
        {{.strings = {{"OriginalFilename", "Pelmora.exe"}, {"ProductName", "Pelmora"}}}}};
    QVERIFY(writeFile(named, pki->sign(buildPe(options))));
    options.stringTables = {
        {{.strings = {{"OriginalFilename", "PelmoraUpdate.exe"}, {"ProductName", "Pelmora"}}}}};
    QVERIFY(writeFile(updater, pki->sign(buildPe(options))));
    for (const auto& [text, version] : {std::pair{"2.1.0.6", makeVersion(2, 1, 0, 6)},
                                        {"2.1.0.10", makeVersion(2, 1, 0, 10)},
                                        {"3.0.0.0", makeVersion(3, 0, 0, 0)}}) {
      PeOptions other;
      other.fileVersion = version;
      byVersion[text] = folder / (std::string(text) + ".exe");
      QVERIFY(writeFile(byVersion[text], pki->sign(buildPe(other))));
    }
    byVersion["2.1.0.7"] = good;
    const std::string pem = pki->anchorPem();
    QVERIFY(writeFile(anchor, pem));
    rogue = folder / "rogue.pem";
    QVERIFY(writeFile(rogue, pki->rogueAnchorPem()));
    trust = {"--ca", str(anchor), "--publisher", SigningPki::kPublisher};
  }

  // The command line as a maker types it: help on stdout, options anywhere and in either
  // form, nothing unknown taken for a file, and every refusal naming what was expected and
  // what was found.
  void commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");  // a text the output holds ("" : none at all)
    QTest::addColumn<QString>("err");  // a text the errors hold ("" : none at all)
    const QString file = str(good), ca = str(anchor), name = SigningPki::kPublisher;
    for (const char* spelling : {"help", "--help", "-h"})
      QTest::newRow(spelling) << QStringList{spelling} << 0
                              << "example: pelmora-release publish" << "";
    QTest::newRow("options after the file") << QStringList{"verify", file, "--ca", ca,
                                                           "--publisher", name}
                                            << 0 << "accepted (version 2.1.0.7)" << "";
    QTest::newRow("--ca=FILE") << QStringList{"verify", "--ca=" + ca, "--publisher=" + name, file}
                               << 0 << "accepted (version 2.1.0.7)" << "";
    QTest::newRow("an unknown option") << QStringList{"verify", "--anchor", ca, file} << 2 << ""
                                       << "unknown option --anchor";
    QTest::newRow("an option without its value") << QStringList{"verify", file, "--ca"} << 2
                                                 << "" << "--ca needs a value";
    QTest::newRow("an unknown command") << QStringList{"publish-all"} << 2 << ""
                                        << "unknown command publish-all";
    QTest::newRow("no command") << QStringList{} << 2 << "" << "no command given";
    QTest::newRow("version of a missing file")
        << QStringList{"version", dir.filePath("missing.exe")} << 1 << ""
        << "missing.exe: no such file";
    QTest::newRow("another publisher: both names")
        << QStringList{"verify", "--ca", ca, "--publisher", "Example Software Ltd", file} << 1
        << "expected CN=Example Software Ltd, found CN=Pelmora Test Publisher" << "";
    QTest::newRow("which of anchor and publisher is missing")
        << QStringList{"verify", "--publisher", name, file} << 1
        << "no trust anchor (give --ca PEM" << "";
    QTest::newRow("not chained: the signer and OpenSSL's reason")
        << QStringList{"verify", "--ca", str(rogue), "--publisher", name, file}
        << 1 << "signer CN=Pelmora Test Publisher, OpenSSL says: " << "";
    QTest::newRow("unreadable anchors: the system's reason")
        << QStringList{"verify", "--ca", dir.filePath("none.pem"), "--publisher", name, file} << 1
        << "" << "none.pem: No such file or directory";
  }

  void commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Result r = release(arguments);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(out.isEmpty() ? r.out.isEmpty() : r.out.contains(out), qPrintable(r.out));
    QVERIFY2(err.isEmpty() ? r.err.isEmpty() : r.err.contains(err), qPrintable(r.err));
  }

  void publishSaysWhyItCannotWrite() {
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    // A folder where the executable would go: no rename can put a file there.
    QVERIFY(std::filesystem::create_directories(folder / "pelmora.exe" / "keep"));
    const Result r =
        release(QStringList{"publish"} + trust + QStringList{str(good), docroot.path()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("cannot write " + QString::fromStdString((folder / "pelmora.exe").string()) +
                            ": rename: "),
             qPrintable(r.err));
    QVERIFY(!std::filesystem::exists(folder / "versioninfo.asp"));
  }

  void verifySaysWhichFilesPass() {
    Result r = release(QStringList{"verify"} + trust + QStringList{str(good)});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("accepted (version 2.1.0.7)"), qPrintable(r.out));

    r = release(
        QStringList{"verify"} + trust +
        QStringList{str(good), str(unsignedFile), str(otherPublisher), str(named), str(updater)});
    QCOMPARE(r.exitCode, 1);
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines[0].contains("accepted"));
    QVERIFY(lines[1].contains("rejected"));
    QVERIFY(lines[2].contains("rejected"));
    QVERIFY(lines[1] != lines[2]);  // each says which check failed
    QVERIFY(lines[3].contains("accepted"));
    // Signed alright, but the updater would refuse it in place of Pelmora.exe.
    QVERIFY2(lines[4].contains("rejected: it names another program (OriginalFilename "
                               "\"PelmoraUpdate.exe\""),
             qPrintable(lines[4]));
  }

  void verifyReadsNoOpenSslConfiguration() {
    // A configuration someone may put where OpenSSL looks, or point OPENSSL_CONF at: with it
    // no digest could be had (no FIPS provider exists to give them), so every signature would
    // fail. The companion, like the updater, reads none.
    const auto config = std::filesystem::path(dir.path().toStdString()) / "hostile.cnf";
    const std::string text =
        "openssl_conf = hostile\n[hostile]\nalg_section = algorithms\n"
        "[algorithms]\ndefault_properties = fips=yes\n";
    QVERIFY(writeFile(config, text));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OPENSSL_CONF", str(config));
    const Result r = release(QStringList{"verify"} + trust + QStringList{str(good)}, environment);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("accepted (version 2.1.0.7)"), qPrintable(r.out + r.err));
  }

  void verifyWithoutAnchorRejects() {
    // This build carries no anchor of its own: nothing may pass without one.
    const Result r = release({"verify", str(good)});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.contains("rejected"));
  }

  void publishWritesAgreeingFiles() {
    QTemporaryDir docroot;
    const Result r =
        release(QStringList{"publish"} + trust + QStringList{str(good), docroot.path()});
    QCOMPARE(r.exitCode, 0);
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    QVERIFY(readFile(folder / "pelmora.exe") == readFile(good));
    QVERIFY(readFile(folder / "versioninfo.asp") == "2.1.0.7");
    QCOMPARE(std::distance(std::filesystem::directory_iterator(folder),
                           std::filesystem::directory_iterator()),
             2);  // no temporary files left
  }

  void publishRefusesWhatTheUpdaterWouldRefuse() {
    QTemporaryDir docroot;
    Result r =
        release(QStringList{"publish"} + trust + QStringList{str(unsignedFile), docroot.path()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!std::filesystem::exists(docroot.path().toStdString() + "/pelmora"));

    // Once a named Pelmora.exe is published, clients hold every later one to its names.
    const std::filesystem::path published = docroot.path().toStdString() + "/pelmora/pelmora.exe";
    r = release(QStringList{"publish"} + trust + QStringList{str(named), docroot.path()});
    QCOMPARE(r.exitCode, 0);
    for (const auto& file : {updater, good}) {
      r = release(QStringList{"publish"} + trust + QStringList{str(file), docroot.path()});
      QCOMPARE(r.exitCode, 1);
      QVERIFY2(r.err.contains("names another program"), qPrintable(r.err));
      QVERIFY(readFile(published) == readFile(named));
    }
  }

  // Over the published 2.1.0.7: clients take only a newer version, so anything else needs
  // --force (a rollback, or a rebuild under the same number).
  void publishOverPublished_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("published");
    QTest::newRow("newer by its numbers (2.1.0.10)") << "2.1.0.10" << false << true;
    QTest::newRow("newer") << "3.0.0.0" << false << true;
    QTest::newRow("the same version") << "2.1.0.7" << false << false;
    QTest::newRow("older") << "2.1.0.6" << false << false;
    QTest::newRow("the same version, --force") << "2.1.0.7" << true << true;
    QTest::newRow("older, --force") << "2.1.0.6" << true << true;
  }
  void publishOverPublished() {
    QFETCH(QString, version);
    QFETCH(bool, force);
    QFETCH(bool, published);
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    Result r = release(QStringList{"publish"} + trust + QStringList{str(good), docroot.path()});
    QCOMPARE(r.exitCode, 0);

    const QStringList options = force ? QStringList{"--force"} : QStringList{};
    r = release(QStringList{"publish"} + options + trust +
                QStringList{str(byVersion.at(version)), docroot.path()});
    if (published) {
      QCOMPARE(r.exitCode, 0);
      QVERIFY(readFile(folder / "pelmora.exe") == readFile(byVersion.at(version)));
      const std::string text = version.toStdString();
      QVERIFY(readFile(folder / "versioninfo.asp") == text);
    } else {
      QCOMPARE(r.exitCode, 1);
      QVERIFY2(r.err.contains("not newer than the published 2.1.0.7; --force"), qPrintable(r.err));
      QVERIFY(readFile(folder / "pelmora.exe") == readFile(good));
      QVERIFY(readFile(folder / "versioninfo.asp") == "2.1.0.7");
    }
  }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
