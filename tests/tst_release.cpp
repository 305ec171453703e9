// The maker's companion: `verify` judges files with the updater's own check, `publish`
// writes the executable, its signed offer and its version text so that they always agree, and
// `refresh-offer` and `verify-offer` keep and check that offer.
#include <openssl/pem.h>

#include <QProcess>
#include <QTest>

#include <array>
#include <ctime>
#include <map>

#include "base/opensslptr.h"
#include "files.h"
#include "image/offer.h"
#include "image/offersignature.h"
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

bool openssl(const QStringList& arguments) {
  QProcess process;
  process.start("openssl", arguments);
  return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

pelmora::EvpPkeyPtr keyIn(const std::filesystem::path& pem, bool isPrivate) {
  const std::string text = readFile(pem);
  const pelmora::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return pelmora::EvpPkeyPtr(isPrivate
                                 ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                 : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The raw public key of a PEM file, as an updater carries it.
std::array<std::uint8_t, 32> rawPublicKey(const std::filesystem::path& pem) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  const auto key = keyIn(pem, false);
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1) raw.fill(0);
  return raw;
}

// `offer` signed by the private key in `pem`, as the text a server holds.
std::string signedText(pelmora::Offer offer, const std::filesystem::path& pem) {
  const auto key = keyIn(pem, true);
  const std::string body = pelmora::offerBody(offer);
  std::size_t length = offer.signature.size();
  const pelmora::MdCtxPtr context(EVP_MD_CTX_new());
  if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), offer.signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
    return {};
  return pelmora::offerText(offer);
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

constexpr std::int64_t kDay = 24 * 60 * 60;

}  // namespace

class TestRelease : public QObject {
  Q_OBJECT

  std::unique_ptr<SigningPki> pki;
  QTemporaryDir dir;
  std::filesystem::path good, unsignedFile, otherPublisher, named, updater, anchor, rogue;
  std::map<QString, std::filesystem::path> byVersion;  // `good` and others of its kind
  QStringList trust;
  // The offer's Ed25519 keys, another pair, and keys that are no offer key: a P-256 key, one
  // under a pass phrase.
  std::filesystem::path offerKey, offerPub, otherKey, otherPub, ecKey, lockedKey;
  QStringList signing;  // --offer-key offerKey

  // `file` published in `docroot` with an offer, each checked.
  bool publishOffered(const QString& docroot, const std::filesystem::path& file,
                      const QStringList& options = {}) {
    const Result r = release(QStringList{"publish"} + options + trust + signing +
                             QStringList{str(file), docroot});
    if (r.exitCode != 0) qWarning("%s", qPrintable(r.out + r.err));
    return r.exitCode == 0;
  }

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

    offerKey = folder / "offer-key.pem";
    offerPub = folder / "offer-pub.pem";
    otherPub = folder / "other-pub.pem";
    ecKey = folder / "ec-key.pem";
    lockedKey = folder / "locked-key.pem";
    otherKey = folder / "other-key.pem";
    QVERIFY(openssl({"genpkey", "-algorithm", "ed25519", "-out", str(offerKey)}));
    QVERIFY(openssl({"pkey", "-in", str(offerKey), "-pubout", "-out", str(offerPub)}));
    QVERIFY(openssl({"genpkey", "-algorithm", "ed25519", "-out", str(otherKey)}));
    QVERIFY(openssl({"pkey", "-in", str(otherKey), "-pubout", "-out", str(otherPub)}));
    QVERIFY(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     str(ecKey)}));
    QVERIFY(openssl({"genpkey", "-algorithm", "ed25519", "-aes-128-cbc", "-pass", "pass:secret",
                     "-out", str(lockedKey)}));
    signing = {"--offer-key", str(offerKey)};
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
    QTest::newRow("--valid-days=0")
        << QStringList{"publish", "--offer-key", "k", "--valid-days=0", file, dir.path()} << 2 << ""
        << "--valid-days takes a whole number of days from 1 to 365, not \"0\"";
    QTest::newRow("--valid-days without a key")
        << QStringList{"publish", "--valid-days", "7", file, dir.path()} << 2 << ""
        << "--valid-days dates the offer, which only --offer-key KEY signs";
    QTest::newRow("refresh-offer without a key")
        << QStringList{"refresh-offer", dir.path()} << 2 << ""
        << "refresh-offer: needs --offer-key KEY";
    QTest::newRow("an option of another command")
        << QStringList{"verify-offer", "--offer-key", "k", dir.path()} << 2 << ""
        << "verify-offer: unknown option --offer-key";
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

  // With the offer's key, publish writes the executable, its offer and its version text, and
  // the offer is the one an updater built with the key accepts: the file's length and
  // SHA-256, its version, signed, dated from now for the days asked.
  void publishWritesASignedOffer() {
    for (const auto& [options, days] : {std::pair{QStringList{}, 30}, {{"--valid-days=7"}, 7}}) {
      QTemporaryDir docroot;
      const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
      const auto before = static_cast<std::int64_t>(std::time(nullptr));
      QVERIFY(publishOffered(docroot.path(), good, options));
      const auto after = static_cast<std::int64_t>(std::time(nullptr));
      QCOMPARE(std::distance(std::filesystem::directory_iterator(folder),
                             std::filesystem::directory_iterator()),
               3);  // no temporary files left
      QVERIFY(readFile(folder / "pelmora.exe") == readFile(good));
      QVERIFY(readFile(folder / "versioninfo.asp") == "2.1.0.7");
      const std::string text = readFile(folder / "offer");
      std::string why;
      const auto offer = pelmora::parseOffer(text, &why);
      QVERIFY2(offer, why.c_str());
      QCOMPARE(offer->product, std::string("Pelmora.exe"));
      QCOMPARE(offer->version, std::string("2.1.0.7"));
      QCOMPARE(offer->length, std::uint64_t(readFile(good).size()));
      QVERIFY(offer->sha256 == sha256(readFile(good)));
      QVERIFY(offer->issued >= before && offer->issued <= after);
      QCOMPARE(offer->expires - offer->issued, days * kDay);
      QVERIFY(pelmora::offerSignedBy(text, *offer, rawPublicKey(offerPub)));
      QVERIFY(!pelmora::offerSignedBy(text, *offer, rawPublicKey(otherPub)));

      // Over a served offer, a publish without the key would leave it naming the old release.
      const Result r = release(QStringList{"publish"} + trust +
                               QStringList{str(byVersion.at("3.0.0.0")), docroot.path()});
      QCOMPARE(r.exitCode, 1);
      QVERIFY2(r.err.contains("has a signed offer") && r.err.contains("--offer-key KEY"),
               qPrintable(r.err));
      QVERIFY(readFile(folder / "pelmora.exe") == readFile(good));
      QVERIFY(readFile(folder / "offer") == text);
    }
  }

  // The executable, then the offer, then the version text: where the offer can't be written,
  // the new executable is there but no version text names it yet.
  void publishWritesTheOfferBeforeTheVersionText() {
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    QVERIFY(std::filesystem::create_directories(folder / "offer" / "keep"));
    const Result r =
        release(QStringList{"publish"} + trust + signing + QStringList{str(good), docroot.path()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("cannot write " + str(folder / "offer") + ": rename: "),
             qPrintable(r.err));
    QVERIFY(readFile(folder / "pelmora.exe") == readFile(good));
    QVERIFY(!std::filesystem::exists(folder / "versioninfo.asp"));
  }

  // What is no offer key is refused before anything is written, saying what it is.
  void offerKeysOfTheWrongKind_data() {
    QTest::addColumn<QStringList>("arguments");  // the docroot follows
    QTest::addColumn<QString>("err");
    const QString file = str(good);
    QTest::newRow("a P-256 key") << QStringList{"publish", "--offer-key", str(ecKey), file} + trust
                                 << "holds an EC key, not an Ed25519 key: make the offer key with "
                                    "openssl genpkey -algorithm ed25519";
    QTest::newRow("the public half")
        << QStringList{"publish", "--offer-key", str(offerPub), file} + trust
        << "holds a public key: --offer-key takes the private key";
    QTest::newRow("a pass phrase")
        << QStringList{"publish", "--offer-key", str(lockedKey), file} + trust
        << "is protected by a pass phrase";
    QTest::newRow("no such file") << QStringList{"refresh-offer", "--offer-key",
                                                 dir.filePath("none.pem")}
                                  << "none.pem cannot be read: No such file or directory";
    QTest::newRow("a code-signing anchor for the public key")
        << QStringList{"verify-offer", "--offer-pub", str(anchor)} << "holds no public key in PEM";
    QTest::newRow("the private key for the public key")
        << QStringList{"verify-offer", "--offer-pub", str(offerKey)}
        << "holds a private key: --offer-pub takes its public half";
  }
  void offerKeysOfTheWrongKind() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    QTemporaryDir docroot;
    const Result r = release(arguments + QStringList{docroot.path()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QVERIFY(!std::filesystem::exists(docroot.path().toStdString() + "/pelmora"));
  }

  // refresh-offer dates the offer anew, and only while the served files are the ones it
  // vouches for.
  void refreshOfferRenewsTheDates() {
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    QVERIFY(publishOffered(docroot.path(), good, {"--valid-days", "1"}));
    const auto first = pelmora::parseOffer(readFile(folder / "offer"));
    QVERIFY(first);
    Result r = release(QStringList{"refresh-offer", docroot.path()} + signing);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("re-signed the offer for version 2.1.0.7"), qPrintable(r.out));
    const std::string text = readFile(folder / "offer");
    const auto renewed = pelmora::parseOffer(text);
    QVERIFY(renewed);
    QCOMPARE(renewed->expires - renewed->issued, 30 * kDay);
    QVERIFY(renewed->issued >= first->issued);
    QCOMPARE(renewed->version, first->version);
    QCOMPARE(renewed->length, first->length);
    QVERIFY(renewed->sha256 == first->sha256);
    QVERIFY(pelmora::offerSignedBy(text, *renewed, rawPublicKey(offerPub)));
    QCOMPARE(std::distance(std::filesystem::directory_iterator(folder),
                           std::filesystem::directory_iterator()),
             3);
  }

  void refreshOfferRefusesChangedFiles_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("err");
    QTest::newRow("another pelmora.exe") << "exe"
                                         << "pelmora.exe's SHA-256 is ";
    QTest::newRow("pelmora.exe cut short") << "short"
                                           << "the offer says";
    QTest::newRow("another version text") << "version"
                                          << "but versioninfo.asp offers \"3.0.0.0\"";
    QTest::newRow("no offer") << "no offer"
                              << "offer: no such file";
    QTest::newRow("an offer this key didn't sign") << "forged"
                                                   << "the offer is not signed by the key in";
  }
  void refreshOfferRefusesChangedFiles() {
    QFETCH(QString, change);
    QFETCH(QString, err);
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    QVERIFY(publishOffered(docroot.path(), good));
    const std::string exe = readFile(good);
    std::string otherExe = exe;
    otherExe.back() ^= 1;
    if (change == "exe") QVERIFY(writeFile(folder / "pelmora.exe", otherExe));
    if (change == "short") QVERIFY(writeFile(folder / "pelmora.exe", exe.substr(1)));
    if (change == "version") QVERIFY(writeFile(folder / "versioninfo.asp", "3.0.0.0"));
    if (change == "no offer") QVERIFY(std::filesystem::remove(folder / "offer"));
    if (change == "forged") {
      const auto same = pelmora::parseOffer(readFile(folder / "offer"));
      QVERIFY(same);
      QVERIFY(writeFile(folder / "offer", signedText(*same, otherKey)));
    }
    const std::string offer = readFile(folder / "offer");
    const Result r = release(QStringList{"refresh-offer", docroot.path()} + signing);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    QVERIFY2(r.err.contains("the offer was not re-signed"), qPrintable(r.err));
    QVERIFY(readFile(folder / "offer") == offer);
  }

  // verify-offer judges a served offer as an updater built with the key does, and names the
  // fault: 1 for what every such updater refuses, 3 for dates that only hold back the claim
  // "up to date".
  void verifyOffer_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::newRow("good") << "" << 0 << "offer good: version 2.1.0.7, ";
    QTest::newRow("no offer") << "no offer" << 1 << "refused: offer: no such file";
    QTest::newRow("over 4 KiB") << "large" << 1 << "refused: offer: larger than 4096 bytes";
    QTest::newRow("not an offer") << "garbage" << 1 << "refused: offer: not an offer: line 1: ";
    QTest::newRow("another key") << "other key" << 1
                                 << "refused: the offer is not signed by the key in";
    QTest::newRow("another product")
        << "product" << 1 << "refused: the offer is for another product (Pelmora2.exe";
    QTest::newRow("another version text")
        << "version" << 1
        << "refused: the offer is for version 2.1.0.7, but versioninfo.asp offers \"2.1.0.10\"";
    QTest::newRow("another pelmora.exe") << "exe" << 1 << "refused: pelmora.exe's SHA-256 is ";
    QTest::newRow("no pelmora.exe") << "no exe" << 1 << "refused: pelmora.exe: no such file";
    QTest::newRow("expired") << "expired" << 3 << "out of date: the offer expired at ";
    QTest::newRow("issued ahead") << "ahead" << 3
                                  << "more than a day ahead (this computer's clock: ";
  }
  void verifyOffer() {
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QTemporaryDir docroot;
    const std::filesystem::path folder = docroot.path().toStdString() + "/pelmora";
    QVERIFY(publishOffered(docroot.path(), good));
    auto offer = pelmora::parseOffer(readFile(folder / "offer"));
    QVERIFY(offer);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (fault == "no offer") QVERIFY(std::filesystem::remove(folder / "offer"));
    if (fault == "large")
      QVERIFY(writeFile(folder / "offer", readFile(folder / "offer") + std::string(4096, '\n')));
    if (fault == "garbage") QVERIFY(writeFile(folder / "offer", "2.1.0.7\n"));
    if (fault == "version") QVERIFY(writeFile(folder / "versioninfo.asp", "2.1.0.10"));
    if (fault == "exe") {
      std::string exe = readFile(good);
      exe.back() ^= 1;
      QVERIFY(writeFile(folder / "pelmora.exe", exe));
    }
    if (fault == "no exe") QVERIFY(std::filesystem::remove(folder / "pelmora.exe"));
    if (fault == "product") offer->product = "Pelmora2.exe";
    if (fault == "expired") {
      offer->issued = now - 40 * kDay;
      offer->expires = now - 10 * kDay;
    }
    if (fault == "ahead") {
      offer->issued = now + 2 * kDay;
      offer->expires = now + 30 * kDay;
    }
    if (fault == "product" || fault == "expired" || fault == "ahead")
      QVERIFY(writeFile(folder / "offer", signedText(*offer, offerKey)));
    const QString pub = str(fault == "other key" ? otherPub : offerPub);
    const Result r = release({"verify-offer", docroot.path(), "--offer-pub=" + pub});
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.startsWith(docroot.path() + ": "), qPrintable(r.out + r.err));
    QVERIFY2(r.out.contains(out), qPrintable(r.out + r.err));
  }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
