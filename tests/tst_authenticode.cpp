// The Authenticode check against images signed at test time by osslsigncode with a throwaway
// PKI: good signatures, each kind of bad signer, timestamps, and byte-level tampering. Every
// row is checked whole and streamed in blocks of several sizes, which must agree.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <iterator>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "base/byteio.h"
#include "files.h"
#include "image/authenticode.h"
#include "image/imagereader.h"
#include "image/pe.h"
#include "pewriter.h"
#include "signing.h"

using namespace pelmora;
using namespace pelmora::testing;

using Image = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(SignatureCheck)

namespace {

constexpr std::time_t k2020June = 1590969600;     // 2020-06-01, the expired leaf still valid
constexpr std::time_t k2022January = 1641024000;  // 2022-01-01, after it expired

QByteArray toQt(const Image& image) {
  return QByteArray(reinterpret_cast<const char*>(image.data()),
                    static_cast<qsizetype>(image.size()));
}

Image fromQt(const QByteArray& bytes) {
  return Image(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
               reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

// Where the certificate table of a signed image is, for the tampering rows.
struct TableSpot {
  std::size_t directoryEntry = 0;  // the security data directory entry in the headers
  std::size_t table = 0;           // the table's file offset
  std::size_t derEnd = 0;          // one past the PKCS#7 DER of its first entry
};

TableSpot tableSpot(const Image& image) {
  const auto layout = parsePe(image);
  if (!layout || !layout->securityEntryOffset()) qFatal("fixture is not a PE image");
  TableSpot spot;
  spot.directoryEntry = *layout->securityEntryOffset();
  spot.table = *readU32(image, spot.directoryEntry);
  // The DER length of the SEQUENCE: 0x30 0x82 hi lo for any realistic signature.
  const std::size_t der = spot.table + 8;
  if (image.at(der) != 0x30 || image.at(der + 1) != 0x82) qFatal("unexpected DER header");
  spot.derEnd = der + 4 + (std::size_t{image.at(der + 2)} << 8) + image.at(der + 3);
  return spot;
}

PeOptions versioned() {
  PeOptions options;
  options.fileVersion = makeVersion(1, 2, 3, 4);
  return options;
}

PeOptions codeOnly(std::size_t codeSize, bool pe32plus) {
  PeOptions options;
  options.codeSize = codeSize;
  options.pe32plus = pe32plus;
  return options;
}

Image flipped(Image image, std::size_t offset) {
  image.at(offset) ^= 0x01;
  return image;
}

Image appended(Image image, std::size_t count, std::uint8_t value) {
  image.insert(image.end(), count, value);
  return image;
}

// Grows the table's only entry by `extra` bytes (a multiple of 8) after everything in it, and
// keeps dwLength and the directory size consistent with that: bytes no signature covers.
Image stuffedEntry(Image image, std::size_t extra, std::uint8_t value) {
  const TableSpot spot = tableSpot(image);
  putU32(image, spot.table, *readU32(image, spot.table) + static_cast<std::uint32_t>(extra));
  putU32(image, spot.directoryEntry + 4,
         *readU32(image, spot.directoryEntry + 4) + static_cast<std::uint32_t>(extra));
  return appended(std::move(image), extra, value);
}

// Appends a copy of the table's entry as a second WIN_CERTIFICATE.
Image secondEntry(Image image) {
  const TableSpot spot = tableSpot(image);
  const Image entry(image.begin() + static_cast<std::ptrdiff_t>(spot.table), image.end());
  putU32(image, spot.directoryEntry + 4,
         *readU32(image, spot.directoryEntry + 4) + static_cast<std::uint32_t>(entry.size()));
  image.insert(image.end(), entry.begin(), entry.end());
  return image;
}

// The offset of the first occurrence of `pattern` at or after `from`, or nothing.
std::optional<std::size_t> find(const Image& image, const Image& pattern, std::size_t from = 0) {
  const auto it = std::search(image.begin() + static_cast<std::ptrdiff_t>(from), image.end(),
                              pattern.begin(), pattern.end());
  if (it == image.end()) return std::nullopt;
  return static_cast<std::size_t>(it - image.begin());
}

const Image kTimestampOid(std::begin(kTimestampAttributeOid), std::end(kTimestampAttributeOid));
// "<<<" in UTF-16BE: the obsolete file link inside SpcPeImageData, part of the signed content.
const Image kObsoleteLink = {0x00, '<', 0x00, '<', 0x00, '<'};

Image patched16(Image image, std::size_t offset, std::uint16_t value) {
  putU16(image, offset, value);
  return image;
}

std::size_t tableSize(const Image& image) {
  const auto layout = parsePe(image);
  if (!layout || !layout->securityEntryOffset()) qFatal("fixture is not a PE image");
  return *readU32(image, *layout->securityEntryOffset() + 4);
}

// The signed image with an unsigned attribute of tiny values (empty OCTET STRINGs, each costing
// OpenSSL about fifty times its two bytes) that makes its certificate table exactly `size`
// bytes: what a memory bomb added to a genuine file is made of.
Image junkFilled(const Image& image, std::size_t size) {
  const Image type = {0x06, 0x03, 0x2A, 0x03, 0x04};  // 1.2.3.4
  std::ptrdiff_t count = static_cast<std::ptrdiff_t>(size / 2);
  for (int attempt = 0; attempt < 64 && count > 0; ++attempt) {
    Image values;
    for (std::ptrdiff_t i = 0; i < count; ++i) values.insert(values.end(), {0x04, 0x00});
    Image result = addUnsignedAttribute(image, type, values);
    if (result.empty()) qFatal("can't add an unsigned attribute");
    const auto difference =
        static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(tableSize(result));
    if (difference == 0) return result;
    // Padding rounds the table to 8 bytes: closing in one value at a time can't step past it.
    count += std::abs(difference) > 16 ? difference / 2 : (difference > 0 ? 1 : -1);
  }
  qFatal("no junk count gives the table size");
}

// How the stream is fed: every split point, a page, a typical download block, and uneven sizes
// that split the headers and the table in varied places.
const std::vector<std::pair<QString, std::vector<std::size_t>>> kBlockPlans = {
    {"1-byte", {1}},
    {"4096-byte", {4096}},
    {"32768-byte", {32768}},
    {"uneven", {3, 509, 61, 4099}}};

// Each block is a copy of its own size, so that a read past it is an out-of-bounds read.
// `sizes` gets the size the stream expected once the headers were in, and after the last byte.
SignatureCheck streamed(const Image& image, const TrustSettings& trust, std::time_t now,
                        const std::vector<std::size_t>& plan,
                        std::vector<std::optional<std::uint64_t>>* sizes = nullptr) {
  AuthenticodeStream stream(trust);
  for (std::size_t at = 0, i = 0; at < image.size(); ++i) {
    const std::size_t n = std::min(plan[i % plan.size()], image.size() - at);
    const Image block(image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + n));
    stream.update(block);
    at += n;
    if (sizes && (at >= kMaxPeHeadersSize || at == image.size()) && sizes->empty())
      sizes->push_back(stream.expectedSize());
  }
  if (sizes) sizes->push_back(stream.expectedSize());
  const ImageReader whole(image);
  return stream.finish(now, &whole);
}

}  // namespace

class AuthenticodeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void verify_data();
  void verify();
  void osslsigncodeAcceptsGoodFixtures_data();
  void osslsigncodeAcceptsGoodFixtures();
  void verifyFile();
  void streamGivesUpEarly_data();
  void streamGivesUpEarly();
  void streamWithoutWholeFile();
  void fileIsReadInBoundedPieces();

 private:
  Image signedImage(const SignOptions& options) { return signedImage(plain_, options); }
  Image signedImage(const Image& unsignedImage, const SignOptions& options);
  Image transplantedTimestamp();

  std::unique_ptr<SigningPki> pki_;
  Image plain_;                    // unsigned PE32 with a version resource: two sections
  Image sha256_;                   // plain_ signed by the publisher with SHA-256
  std::map<QString, Image> good_;  // fixtures that must pass, for the osslsigncode cross-check
};

Image AuthenticodeTest::signedImage(const Image& unsignedImage, const SignOptions& options) {
  Image result = pki_->sign(unsignedImage, options);
  if (result.empty()) qFatal("signing failed: %s", pki_->error().c_str());
  return result;
}

// A file whose timestamp token is genuine but was made for another signature of the same
// signer: only the message imprint tells. Tokens are spliced between two images of equal
// layout. ECDSA signatures vary in length, so both contents are signed again and again until
// a pair with the same layout turns up; a rare length on one side then can't stall the search.
Image AuthenticodeTest::transplantedTimestamp() {
  const SignOptions options{.timestamp = Timestamp::Good};
  PeOptions otherContent = versioned();
  otherContent.codeSeed = 1;
  const Image donorContent = buildPe(otherContent);
  using Layout = std::tuple<std::size_t, std::size_t, std::size_t>;
  auto layoutOf = [](const Image& image) -> std::optional<Layout> {
    const auto spot = tableSpot(image);
    const auto at = find(image, kTimestampOid, spot.table);
    if (!at) return std::nullopt;
    return Layout{image.size(), spot.derEnd, *at};
  };
  std::map<Layout, Image> targets, donors;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const Image target = signedImage(options);
    const Image donor = signedImage(donorContent, options);
    const auto targetLayout = layoutOf(target), donorLayout = layoutOf(donor);
    if (!targetLayout || !donorLayout) qFatal("no timestamp attribute");
    targets.emplace(*targetLayout, target);
    donors.emplace(*donorLayout, donor);
    for (const auto& [layout, image] : targets) {
      const auto match = donors.find(layout);
      if (match == donors.end()) continue;
      const auto at = static_cast<std::ptrdiff_t>(std::get<2>(layout));
      Image result = image;
      std::copy(match->second.begin() + at, match->second.end(), result.begin() + at);
      return result;
    }
  }
  qFatal("no donor signature with the same layout");
}

void AuthenticodeTest::initTestCase() {
  pki_ = std::make_unique<SigningPki>();
  QVERIFY2(pki_->ok(), pki_->error().c_str());
  plain_ = buildPe(versioned());
  sha256_ = signedImage({});
}

void AuthenticodeTest::verify_data() {
  QTest::addColumn<QByteArray>("image");
  QTest::addColumn<QString>("anchor");     // "test root" unless said
  QTest::addColumn<QString>("publisher");  // SigningPki::kPublisher unless said
  QTest::addColumn<SignatureCheck>("expected");

  const QString root = QString::fromStdString(pki_->anchorPem());
  const QString publisher = SigningPki::kPublisher;
  const auto row = [&](const char* name, const Image& image, SignatureCheck expected) {
    QTest::newRow(name) << toQt(image) << root << publisher << expected;
  };
  const auto good = [&](const char* name, const Image& image) {
    good_[name] = image;
    row(name, image, SignatureCheck::Ok);
  };

  // Good signatures.
  const Image& sha256 = sha256_;
  good("SHA-256", sha256);
  good("SHA-384", signedImage({.digest = "sha384"}));
  good("SHA-512", signedImage({.digest = "sha512"}));
  good("PE32+", signedImage(buildPe(codeOnly(3000, true)), {}));
  good("PE32 without resources", signedImage(buildPe(codeOnly(100, false)), {}));
  const Image viaIntermediate = signedImage({.signer = Signer::ViaIntermediate});
  good("via an intermediate CA", viaIntermediate);
  good("timestamped", signedImage({.timestamp = Timestamp::Good}));
  good("expired leaf, timestamped while valid",
       signedImage(
           {.signer = Signer::Expired, .timestamp = Timestamp::Good, .timestampTime = k2020June}));
  const Image otherPublisher = signedImage({.signer = Signer::OtherPublisher});
  good("nested: bad primary, good nested",
       signedImage(otherPublisher, {.signer = Signer::Publisher, .nest = true}));
  good("dual-signed: SHA-1 primary, SHA-256 nested",
       signedImage(signedImage({.digest = "sha1"}), {.nest = true}));
  row("flipped byte in CheckSum (excluded from the hash)",
      flipped(sha256, buildPeImage(versioned()).fields.checksum), SignatureCheck::Ok);

  // Configuration.
  QTest::newRow("empty anchor") << toQt(sha256) << QString() << publisher
                                << SignatureCheck::NoTrustAnchor;
  QTest::newRow("empty publisher name")
      << toQt(sha256) << root << QString() << SignatureCheck::NoTrustAnchor;
  QTest::newRow("anchor text is not PEM")
      << toQt(sha256) << QString("not a certificate") << publisher << SignatureCheck::NoTrustAnchor;
  QTest::newRow("broken certificate after the anchor")
      << toQt(sha256) << root + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
      << publisher << SignatureCheck::NoTrustAnchor;
  const QString rogueRoot = QString::fromStdString(pki_->rogueAnchorPem());
  QTest::newRow("anchor is a rogue root with the same name")
      << toQt(sha256) << rogueRoot << publisher << SignatureCheck::UntrustedChain;
  QTest::newRow("anchor text holds a rogue root and the real one")
      << toQt(sha256) << rogueRoot + root << publisher << SignatureCheck::Ok;
  const QString intermediate = QString::fromStdString(pki_->intermediatePem());
  QTest::newRow("intermediate pinned as the anchor")
      << toQt(viaIntermediate) << intermediate << publisher << SignatureCheck::Ok;
  QTest::newRow("intermediate anchor, leaf issued by the root")
      << toQt(sha256) << intermediate << publisher << SignatureCheck::UntrustedChain;
  QTest::newRow("publisher name differs in case")
      << toQt(sha256) << root << QString(SigningPki::kPublisher).toUpper()
      << SignatureCheck::WrongPublisher;

  // Not a signed PE image.
  row("not a PE", Image(4096, 'x'), SignatureCheck::NotPe);
  row("empty file", Image{}, SignatureCheck::NotPe);
  row("truncated inside the headers", Image(sha256.begin(), sha256.begin() + 100),
      SignatureCheck::NotPe);
  row("unsigned", plain_, SignatureCheck::Unsigned);
  {
    Image far = plain_;
    const std::uint32_t lfanew = *readU32(far, 0x3C);
    far.insert(far.begin() + lfanew, kMaxPeHeadersSize, 0);
    putU32(far, 0x3C, lfanew + static_cast<std::uint32_t>(kMaxPeHeadersSize));
    row("PE headers beyond the first 64 KiB", far, SignatureCheck::NotPe);
  }

  // Signers.
  row("another publisher", otherPublisher, SignatureCheck::WrongPublisher);
  row("rogue root with the real root's name", signedImage({.signer = Signer::RogueRoot}),
      SignatureCheck::UntrustedChain);
  row("leaf without code signing usage", signedImage({.signer = Signer::NoCodeSigningUsage}),
      SignatureCheck::NoCodeSigningUsage);
  row("leaf without extended key usage extension", signedImage({.signer = Signer::NoEku}),
      SignatureCheck::NoCodeSigningUsage);
  row("leaf is a CA with code signing usage", signedImage({.signer = Signer::CertificateAuthority}),
      SignatureCheck::NoCodeSigningUsage);
  row("expired leaf, no timestamp", signedImage({.signer = Signer::Expired}),
      SignatureCheck::UntrustedChain);
  row("expired leaf, timestamped after expiry",
      signedImage(
          {.signer = Signer::Expired, .timestamp = Timestamp::Good, .timestampTime = k2022January}),
      SignatureCheck::UntrustedChain);
  row("SHA-1 digest", signedImage({.digest = "sha1"}), SignatureCheck::WeakDigest);
  row("nested: both bad, primary's failure counts",
      signedImage(otherPublisher, {.signer = Signer::NoEku, .nest = true}),
      SignatureCheck::WrongPublisher);

  // Weak certificates: keys and certificate signatures of 112-bit security throughout the chain.
  row("leaf certificate signed with SHA-1", signedImage({.signer = Signer::Sha1SignedLeaf}),
      SignatureCheck::WeakCertificate);
  row("leaf certificate signed with MD5", signedImage({.signer = Signer::Md5SignedLeaf}),
      SignatureCheck::WeakCertificate);
  row("1024-bit RSA leaf key", signedImage({.signer = Signer::WeakRsaLeaf}),
      SignatureCheck::WeakCertificate);
  good("via an RSA-2048 intermediate", signedImage({.signer = Signer::ViaRsaIntermediate}));

  // Usage through the chain, as Windows has it.
  row("intermediate restricted to server authentication",
      signedImage({.signer = Signer::ServerAuthIntermediate}), SignatureCheck::NoCodeSigningUsage);
  good("intermediate restricted to code signing",
       signedImage({.signer = Signer::CodeSigningIntermediate}));
  row("leaf key usage without digitalSignature",
      signedImage({.signer = Signer::NoDigitalSignatureKeyUsage}),
      SignatureCheck::NoCodeSigningUsage);

  // Timestamps: present but broken never falls back to now.
  row("expired leaf, timestamp by a rogue TSA",
      signedImage({.signer = Signer::Expired,
                   .timestamp = Timestamp::RogueTsa,
                   .timestampTime = k2020June}),
      SignatureCheck::BadTimestamp);
  row("valid leaf, timestamp by a rogue TSA", signedImage({.timestamp = Timestamp::RogueTsa}),
      SignatureCheck::BadTimestamp);
  // A token dated after the check would move the chain check into the future.
  row("timestamp genTime in the future",
      signedImage({.timestamp = Timestamp::Good, .timestampTime = std::time(nullptr) + 30 * 86400}),
      SignatureCheck::BadTimestamp);
  good("timestamp genTime a minute ahead of the clock",
       signedImage({.timestamp = Timestamp::Good, .timestampTime = std::time(nullptr) + 60}));
  row("timestamp token taken from another signature", transplantedTimestamp(),
      SignatureCheck::BadTimestamp);
  // The token made by the test's own stamper is good, so the refusals below are the TSA's.
  good("expired leaf, timestamped while valid, token made by the test",
       signedImage({.signer = Signer::Expired,
                    .timestamp = Timestamp::Good,
                    .timestampTime = k2020June,
                    .stampHere = true}));
  row("expired leaf stamps itself (code signing and time stamping usage)",
      signedImage({.signer = Signer::SelfStampingLeaf,
                   .timestamp = Timestamp::SelfStamped,
                   .timestampTime = k2020June}),
      SignatureCheck::BadTimestamp);
  row("expired leaf, stamped by a TSA certificate for the leaf's own key",
      signedImage({.signer = Signer::Expired,
                   .timestamp = Timestamp::SignersKey,
                   .timestampTime = k2020June}),
      SignatureCheck::BadTimestamp);
  row("TSA whose time stamping usage isn't critical",
      signedImage({.timestamp = Timestamp::NonCriticalUsage}), SignatureCheck::BadTimestamp);
  good("TSA via an intermediate CA", signedImage({.timestamp = Timestamp::ViaIntermediate}));
  row("TSA via an intermediate restricted to code signing",
      signedImage({.timestamp = Timestamp::ViaCodeSigningIntermediate}),
      SignatureCheck::BadTimestamp);
  {
    // The token's own signature is the last thing in the DER: corrupt a byte inside it.
    const Image stamped = signedImage({.timestamp = Timestamp::Good});
    row("timestamp with a corrupted TSA signature", flipped(stamped, tableSpot(stamped).derEnd - 3),
        SignatureCheck::BadTimestamp);
  }

  // Tampering with the hashed image.
  const PeFields fields = buildPeImage(versioned()).fields;
  {
    // Without a timestamp the signer's own signature value ends the DER.
    row("corrupted signer signature", flipped(sha256, tableSpot(sha256).derEnd - 3),
        SignatureCheck::BadSignature);
    const auto link = find(sha256, kObsoleteLink, tableSpot(sha256).table);
    QVERIFY(link);
    row("signed content altered (messageDigest differs)", flipped(sha256, *link + 1),
        SignatureCheck::BadSignature);
  }
  row("flipped byte in the DOS header", flipped(sha256, 0x02), SignatureCheck::HashMismatch);
  row("flipped byte in the section table",
      flipped(sha256, fields.textSection + kSectionVirtualSize), SignatureCheck::HashMismatch);
  row("flipped byte in .text", flipped(sha256, fields.resourceRoot - 7),
      SignatureCheck::HashMismatch);
  row("flipped byte in the version resource", flipped(sha256, fields.fixedFileInfo + 8),
      SignatureCheck::HashMismatch);
  {
    // Sections signed this way on purpose: osslsigncode hashes exactly what we would, so only
    // the layout check tells these apart from good files.
    Image gap = plain_;
    putU32(gap, fields.sizeOfHeaders, static_cast<std::uint32_t>(fields.rsrcSection + 40));
    row("gap between headers and first section", signedImage(gap, {}),
        SignatureCheck::HashMismatch);
    Image overlap = plain_;
    putU32(overlap, fields.rsrcSection + kSectionPointerToRawData,
           *readU32(overlap, fields.textSection + kSectionPointerToRawData));
    row("overlapping sections", signedImage(overlap, {}), SignatureCheck::HashMismatch);
  }

  // Unsigned attributes are covered by no signature: anyone can add them to a genuine file.
  good("junk unsigned values filling the table to its limit",
       junkFilled(sha256, kMaxCertificateTableSize));
  row("junk unsigned values 8 bytes over the limit (memory bomb)",
      junkFilled(sha256, kMaxCertificateTableSize + 8), SignatureCheck::CertificateTableTooLarge);

  // The certificate table: nothing that no signature covers.
  row("data appended after the table", appended(sha256, 8, 0), SignatureCheck::BadCertificateTable);
  row("one byte appended after the table", appended(sha256, 1, 0xAA),
      SignatureCheck::BadCertificateTable);
  row("zero padding beyond alignment inside the entry", stuffedEntry(sha256, 8, 0),
      SignatureCheck::BadCertificateTable);
  row("garbage after the signature inside the entry", stuffedEntry(sha256, 64, 'A'),
      SignatureCheck::BadCertificateTable);
  row("second certificate table entry", secondEntry(sha256), SignatureCheck::BadCertificateTable);
  row(
      "dwLength past the end of the table",
      [&] {
        Image image = sha256;
        const std::size_t table = tableSpot(sha256).table;
        putU32(image, table, *readU32(image, table) + 8);
        return image;
      }(),
      SignatureCheck::BadCertificateTable);
  row("WIN_CERTIFICATE revision 1.0", patched16(sha256, tableSpot(sha256).table + 4, 0x0100),
      SignatureCheck::BadCertificateTable);
  row("WIN_CERTIFICATE type X.509", patched16(sha256, tableSpot(sha256).table + 6, 0x0001),
      SignatureCheck::BadCertificateTable);
  {
    Image misaligned = sha256;
    const TableSpot spot = tableSpot(sha256);
    putU32(misaligned, spot.directoryEntry, static_cast<std::uint32_t>(spot.table - 4));
    putU32(misaligned, spot.directoryEntry + 4, *readU32(misaligned, spot.directoryEntry + 4) + 4);
    row("table not 8-byte aligned", misaligned, SignatureCheck::BadCertificateTable);
    Image pastEnd = sha256;
    putU32(pastEnd, spot.directoryEntry + 4, *readU32(pastEnd, spot.directoryEntry + 4) + 8);
    row("table size past the end of the file", pastEnd, SignatureCheck::BadCertificateTable);
    row("truncated inside the table", Image(sha256.begin(), sha256.end() - 100),
        SignatureCheck::BadCertificateTable);
    Image corrupt = sha256;
    corrupt.at(spot.table + 8 + 20) ^= 0xFF;  // inside the PKCS#7 structure's first fields
    row("corrupted PKCS#7 structure", corrupt, SignatureCheck::BadSignature);
  }
}

void AuthenticodeTest::verify() {
  QFETCH(QByteArray, image);
  QFETCH(QString, anchor);
  QFETCH(QString, publisher);
  QFETCH(SignatureCheck, expected);
  const Image bytes = fromQt(image);
  const TrustSettings trust{publisher.toStdString(), anchor.toStdString()};
  const std::time_t now = std::time(nullptr);
  const SignatureCheck result = verifyAuthenticode(bytes, trust, now);
  QVERIFY2(result == expected, describe(result));
  for (const auto& [plan, sizes] : kBlockPlans) {
    std::vector<std::optional<std::uint64_t>> expectedSizes;
    const SignatureCheck streamResult = streamed(bytes, trust, now, sizes, &expectedSizes);
    QVERIFY2(streamResult == result,
             qPrintable(QString("%1 blocks: %2").arg(plan, describe(streamResult))));
    // What passes told its size as soon as its headers were in (the free-space check's basis).
    if (result == SignatureCheck::Ok)
      QVERIFY(expectedSizes == std::vector<std::optional<std::uint64_t>>(2, bytes.size()));
  }
}

// osslsigncode is more lenient than our check, so it only confirms that good fixtures are
// genuinely good, i.e. that an Ok above isn't a fault in both the fixture and the check.
void AuthenticodeTest::osslsigncodeAcceptsGoodFixtures_data() {
  QTest::addColumn<QByteArray>("image");
  for (const auto& [name, image] : good_) QTest::newRow(name.toUtf8().constData()) << toQt(image);
}

void AuthenticodeTest::osslsigncodeAcceptsGoodFixtures() {
  QFETCH(QByteArray, image);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const std::filesystem::path file = dir.path().toStdString() + "/signed.exe";
  QVERIFY(writeFile(file, fromQt(image)));
  const QString root = QString::fromStdString((pki_->folder() / "root.pem").string());
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start("osslsigncode", {"verify", "-CAfile", root, "-TSA-CAfile", root, "-in",
                                 QString::fromStdString(file.string())});
  QVERIFY(process.waitForFinished(60000));
  QVERIFY2(process.exitCode() == 0, process.readAll().constData());
}

void AuthenticodeTest::verifyFile() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const std::filesystem::path folder = dir.path().toStdString();
  const TrustSettings trust = pki_->trust();

  QCOMPARE(pelmora::verifyFile(folder / "missing.exe", trust), SignatureCheck::ReadError);
  QCOMPARE(pelmora::verifyFile(folder, trust), SignatureCheck::ReadError);
  QCOMPARE(pelmora::verifyFile(folder / "missing.exe", TrustSettings{SigningPki::kPublisher, ""}),
           SignatureCheck::NoTrustAnchor);

  const std::filesystem::path signedFile = folder / "Pelmora.exe";
  QVERIFY(writeFile(folder / "unsigned.exe", plain_));
  QVERIFY2(pki_->signFile(folder / "unsigned.exe", signedFile), pki_->error().c_str());
  QCOMPARE(pelmora::verifyFile(signedFile, trust), SignatureCheck::Ok);
  QCOMPARE(pelmora::verifyFile(folder / "unsigned.exe", trust), SignatureCheck::Unsigned);
}

// The first bytes of the file, fed at once: whether the stream still thinks it can pass.
void AuthenticodeTest::streamGivesUpEarly_data() {
  QTest::addColumn<QByteArray>("image");
  QTest::addColumn<qsizetype>("fed");
  QTest::addColumn<bool>("canPass");

  const auto headers = [](const Image& image) -> qsizetype {
    return parsePe(image)->sizeOfHeaders;
  };
  const auto whole = [](const Image& image) { return static_cast<qsizetype>(image.size()); };
  QTest::newRow("good file, to its end") << toQt(sha256_) << whole(sha256_) << true;
  QTest::newRow("unsigned, from the headers") << toQt(plain_) << headers(plain_) << false;
  const Image bomb = junkFilled(sha256_, kMaxCertificateTableSize + 8);
  QTest::newRow("table over the limit, from the headers") << toQt(bomb) << headers(bomb) << false;
  const PeFields fields = buildPeImage(versioned()).fields;
  Image gap = plain_;
  putU32(gap, fields.sizeOfHeaders, static_cast<std::uint32_t>(fields.rsrcSection + 40));
  gap = signedImage(gap, {});
  QTest::newRow("sections with a gap, from the headers") << toQt(gap) << headers(gap) << false;
  const Image extra = appended(sha256_, 1, 0);
  QTest::newRow("a byte after the table, all but it") << toQt(extra) << whole(sha256_) << true;
  QTest::newRow("a byte after the table, with it") << toQt(extra) << whole(extra) << false;
  const Image notPe(kMaxPeHeadersSize, 'x');
  QTest::newRow("not a PE, short of the header limit")
      << toQt(notPe) << static_cast<qsizetype>(kMaxPeHeadersSize - 1) << true;
  QTest::newRow("not a PE, at the header limit") << toQt(notPe) << whole(notPe) << false;
}

void AuthenticodeTest::streamGivesUpEarly() {
  QFETCH(QByteArray, image);
  QFETCH(qsizetype, fed);
  QFETCH(bool, canPass);
  AuthenticodeStream stream(pki_->trust());
  const Image bytes = fromQt(image.first(fed));
  QCOMPARE(stream.update(bytes), canPass);
}

// SHA-256 is hashed on the way; other digests need the finished file, and only that file.
void AuthenticodeTest::streamWithoutWholeFile() {
  const TrustSettings trust = pki_->trust();
  const std::time_t now = std::time(nullptr);
  const auto finished = [&](const Image& image, const Image* wholeFile) {
    AuthenticodeStream stream(trust);
    stream.update(image);
    if (!wholeFile) return stream.finish(now);
    const ImageReader whole(*wholeFile);
    return stream.finish(now, &whole);
  };
  QCOMPARE(finished(sha256_, nullptr), SignatureCheck::Ok);
  const Image sha384 = signedImage({.digest = "sha384"});
  QCOMPARE(finished(sha384, &sha384), SignatureCheck::Ok);
  QCOMPARE(finished(sha384, nullptr), SignatureCheck::HashMismatch);
  const Image longer = appended(sha384, 8, 0);
  QCOMPARE(finished(sha384, &longer), SignatureCheck::HashMismatch);

  AuthenticodeStream stream(trust);
  QVERIFY(stream.update(sha256_));
  QCOMPARE(stream.finish(now), SignatureCheck::Ok);
  QCOMPARE(stream.finish(now), SignatureCheck::Ok);
  QVERIFY(!stream.update(sha256_));
}

// Of a file, the checks ask for bounded pieces, never the whole of it, so that a 32-bit updater
// checks a download near the cap. A SHA-384 signature makes the stream read the image back.
void AuthenticodeTest::fileIsReadInBoundedPieces() {
  PeOptions options = codeOnly(std::size_t{3} << 20, false);
  options.fileVersion = makeVersion(1, 2, 3, 4);
  const Image image = signedImage(buildPe(options), {.digest = "sha384"});
  const ImageReader whole(image);
  std::size_t largest = 0;
  std::uint64_t total = 0;
  const ImageReader watched(image.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    largest = std::max(largest, into.size());
    total += into.size();
    return whole.read(offset, into);
  });
  const std::time_t now = std::time(nullptr);
  QCOMPARE(verifyAuthenticode(watched, pki_->trust(), now), SignatureCheck::Ok);
  AuthenticodeStream stream(pki_->trust());
  QVERIFY(stream.update(image));
  QCOMPARE(stream.finish(now, &watched), SignatureCheck::Ok);
  const auto version = readFileVersion(watched);
  QVERIFY(version && versionText(*version) == "1.2.3.4");
  QVERIFY(total >= 2 * image.size());  // each check hashed the whole image
  QVERIFY(largest <= std::size_t{1} << 20);

  // A file that can't be read past its headers is refused, not taken for what was read.
  const ImageReader failing(image.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    return offset < kMaxPeHeadersSize && whole.read(offset, into);
  });
  QCOMPARE(verifyAuthenticode(failing, pki_->trust(), now), SignatureCheck::ReadError);
  AuthenticodeStream again(pki_->trust());
  QVERIFY(again.update(image));
  QCOMPARE(again.finish(now, &failing), SignatureCheck::HashMismatch);
}

QTEST_GUILESS_MAIN(AuthenticodeTest)
#include "tst_authenticode.moc"
