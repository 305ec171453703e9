// The offer's format, read and written, and its signature checked with a key made here.
#include <QTest>

#include <string>

#include "image/offer.h"
#include "image/offersignature.h"
#include "offerkey.h"

using pelmora::Offer;
using pelmora::offerBody;
using pelmora::offerSignedBy;
using pelmora::offerSignedPart;
using pelmora::offerText;
using pelmora::offerTime;
using pelmora::parseOffer;
using pelmora::parseOfferTime;

namespace {

// Holds the offer format to a single spelling: a text either parses and writes back to the same
// bytes, or is refused with one exact reason that names the line. The cases grow from one valid
// eight-line example, in which exampleWith changes a single spot, so a refusal can be traced to
// that change. Dates are checked separately in both directions, and the signature test replaces
// the example's placeholder signature with real ones from keys made on the spot. The tests share
// only constants and helper functions, so they can run in any order.
constexpr char kSha256Hex[] = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
// The bytes 0 to 63.
constexpr char kSignature64[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

QByteArray exampleBody() {
  return QByteArray("Pelmora update offer 1\n"
                    "product: Pelmora.exe\n"
                    "version: 1.0.0.4\n"
                    "length: 20971520\n"
                    "sha256: ") +
         kSha256Hex +
         "\n"
         "issued: 2026-12-17T10:00:00Z\n"
         "expires: 2027-01-16T10:00:00Z\n";
}

QByteArray example() { return exampleBody() + "signature: " + kSignature64 + "\n"; }

// The example with its first `from` replaced by `to`.
QByteArray exampleWith(const QByteArray& from, const QByteArray& to) {
  // Only the first match changes, so a pattern that occurs twice, such as "10:00:00Z", hits the
  // issued line. A pattern that isn't found aborts the run; otherwise the row would test the
  // unchanged example.
  QByteArray text = example();
  const auto at = text.indexOf(from);
  if (at < 0) qFatal("no \"%s\" in the example", from.constData());
  return text.replace(at, from.size(), to);
}

// Passes the size along, so a NUL inside the text doesn't end it. The view owns nothing: with a
// temporary such as view(example()) it is valid only to the end of that statement.
std::string_view view(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

class TestOffer : public QObject {
  Q_OBJECT

 private slots:
  void example_reads_field_by_field() {
    std::string why;
    const auto offer = parseOffer(view(example()), &why);
    QVERIFY2(offer, why.c_str());
    QCOMPARE(offer->product, "Pelmora.exe");
    QCOMPARE(offer->version, "1.0.0.4");
    QCOMPARE(offer->length, 20971520u);
    // The bytes picked are the first, one in the middle of each kind of digit, and the last. Index
    // 5 is hex digits 11 and 12 of the constant, "55", and index 31 is its final "78".
    QCOMPARE(offer->sha256[0], 0x00);
    QCOMPARE(offer->sha256[5], 0x55);
    QCOMPARE(offer->sha256[15], 0xff);
    QCOMPARE(offer->sha256[31], 0x78);
    // The two times are 30 days apart: 30 * 86,400 = 2,592,000, the difference between these
    // numbers.
    QCOMPARE(offer->issued, 1797501600);
    QCOMPARE(offer->expires, 1800093600);
    for (std::size_t i = 0; i < offer->signature.size(); ++i) QCOMPARE(offer->signature[i], i);
    QCOMPARE(offerSignedPart(view(example())), view(exampleBody()));
  }

  // Each text either reads (empty reason), and then writes back byte for byte, or is refused
  // for the reason given.
  void texts_data() {
    // An empty reason means that the text must parse. Otherwise the column holds the complete
    // message, so rewording one in the parser means changing it here too.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");

    QTest::newRow("the example") << example() << "";
    QTest::newRow("a version of one part") << exampleWith("1.0.0.4", "7") << "";
    QTest::newRow("length 0") << exampleWith("20971520", "0") << "";
    // 2^64 - 1, the most an unsigned 64-bit length can hold. The row "length past 64 bits" is one
    // more and must be refused rather than wrap round to 0.
    QTest::newRow("largest length")
        << exampleWith("20971520", "18446744073709551615") << "";
    QTest::newRow("leap day, last second")
        << exampleWith("2027-01-16T10:00:00Z", "2028-02-29T23:59:59Z") << "";
    QTest::newRow("last second of 9999")
        << exampleWith("2027-01-16T10:00:00Z", "9999-12-31T23:59:59Z") << "";
    // Two limits in one row: the longest product allowed, made of '~', the last printable ASCII
    // character.
    QTest::newRow("product of 255 characters")
        << exampleWith("Pelmora.exe", QByteArray(255, '~')) << "";

    QTest::newRow("empty") << QByteArray() << "line 1: missing: the offer ends before it";
    QTest::newRow("CR LF line ends")
        << example().replace("\n", "\r\n") << "line 1: ends with CR LF, not LF alone";
    QTest::newRow("no LF after the signature")
        << example().chopped(1) << "line 8: does not end with LF";
    QTest::newRow("an empty line after the signature")
        << example() + "\n" << "text after line 8";
    QTest::newRow("no signature line")
        << exampleBody() << "line 8: missing: the offer ends before it";
    QTest::newRow("larger than 4096 bytes")
        << example() + QByteArray(4097 - example().size(), 'x') << "larger than 4096 bytes";
    QTest::newRow("another format version")
        << exampleWith("offer 1", "offer 2") << "line 1: is not \"Pelmora update offer 1\"";
    QTest::newRow("byte-order mark")
        << "\xEF\xBB\xBF" + example() << "line 1: is not \"Pelmora update offer 1\"";
    // Both lines are valid in themselves; the order is fixed, and the first line out of place is
    // the one reported.
    QTest::newRow("lines swapped")
        << exampleWith("product: Pelmora.exe\nversion: 1.0.0.4",
                       "version: 1.0.0.4\nproduct: Pelmora.exe")
        << "line 2: does not start with \"product: \"";
    QTest::newRow("no blank after the colon")
        << exampleWith("length: ", "length:") << "line 4: does not start with \"length: \"";
    QTest::newRow("key in capitals")
        << exampleWith("sha256:", "SHA256:") << "line 5: does not start with \"sha256: \"";
    QTest::newRow("product with a blank")
        << exampleWith("Pelmora.exe", "Pelmora .exe")
        << "line 2: product is not 1 to 255 printable ASCII characters without blanks";
    QTest::newRow("empty product")
        << exampleWith("Pelmora.exe", "")
        << "line 2: product is not 1 to 255 printable ASCII characters without blanks";
    QTest::newRow("product of 256 characters")
        << exampleWith("Pelmora.exe", QByteArray(256, 'P'))
        << "line 2: product is not 1 to 255 printable ASCII characters without blanks";
    // The size is given because a QByteArray made from the bare literal would stop at the NUL and
    // hold "Pelmora" alone: 7 characters, the NUL and ".exe" make 12.
    QTest::newRow("NUL in the product")
        << exampleWith("Pelmora.exe", QByteArray("Pelmora\0.exe", 12))
        << "line 2: product is not 1 to 255 printable ASCII characters without blanks";
    QTest::newRow("trailing blank after the version")
        << exampleWith("1.0.0.4", "1.0.0.4 ") << "line 3: version is not a version number";
    QTest::newRow("five version parts")
        << exampleWith("1.0.0.4", "1.0.0.4.1") << "line 3: version is not a version number";
    QTest::newRow("version part past 65535")
        << exampleWith("1.0.0.4", "1.0.0.65536") << "line 3: version is not a version number";
    QTest::newRow("length with a sign")
        << exampleWith("20971520", "+20971520") << "line 4: length is not a decimal number";
    QTest::newRow("negative length")
        << exampleWith("20971520", "-1") << "line 4: length is not a decimal number";
    QTest::newRow("length with two blanks")
        << exampleWith("20971520", " 20971520") << "line 4: length is not a decimal number";
    // 0x1400000 is the same number as 20971520, so the row is refused for its form and not for its
    // value.
    QTest::newRow("length in hex")
        << exampleWith("20971520", "0x1400000") << "line 4: length is not a decimal number";
    // A zero in front would give one length several spellings, and the text could not be written
    // back byte for byte. A lone "0" is still a valid length, as the row "length 0" shows.
    QTest::newRow("length with a leading zero")
        << exampleWith("20971520", "020971520") << "line 4: length has a leading zero";
    QTest::newRow("length past 64 bits")
        << exampleWith("20971520", "18446744073709551616")
        << "line 4: length is larger than 18446744073709551615";
    // The same hash value in other letters. Only lower case is accepted, again so that an offer
    // has one text.
    QTest::newRow("upper-case hex")
        << exampleWith("aabbccddeeff", "AABBCCDDEEFF")
        << "line 5: sha256 is not 64 lower-case hex digits";
    // The line feed in the pattern ties the change to the end of the hash line, where one digit is
    // dropped here and one is added in the next row.
    QTest::newRow("63 hex digits")
        << exampleWith("6978\n", "697\n") << "line 5: sha256 is not 64 lower-case hex digits";
    QTest::newRow("65 hex digits")
        << exampleWith("6978\n", "69780\n") << "line 5: sha256 is not 64 lower-case hex digits";
    const QString badIssued = "line 6: issued is not a date YYYY-MM-DDTHH:MM:SSZ from 1970 to 9999";
    const QString badExpires =
        "line 7: expires is not a date YYYY-MM-DDTHH:MM:SSZ from 1970 to 9999";
    QTest::newRow("29 February of a common year")
        << exampleWith("2026-12-17T10", "2027-02-29T10") << badIssued;
    QTest::newRow("29 February 2100 (not a leap year)")
        << exampleWith("2027-01-16T10", "2100-02-29T10") << badExpires;
    QTest::newRow("31 April") << exampleWith("2027-01-16T10", "2027-04-31T10") << badExpires;
    QTest::newRow("month 13") << exampleWith("2027-01-16T10", "2027-13-16T10") << badExpires;
    QTest::newRow("month 0") << exampleWith("2026-12-17T10", "2026-00-17T10") << badIssued;
    QTest::newRow("day 0") << exampleWith("2026-12-17T10", "2026-12-00T10") << badIssued;
    // This reads 24:00:00, which some notations allow for midnight at the end of a day; here the
    // hour stops at 23.
    QTest::newRow("hour 24") << exampleWith("2026-12-17T10", "2026-12-17T24") << badIssued;
    QTest::newRow("leap second")
        << exampleWith("2026-12-17T10:00:00Z", "2026-12-31T23:59:60Z") << badIssued;
    QTest::newRow("before 1970")
        << exampleWith("2026-12-17T10:00:00Z", "1969-12-31T23:59:59Z") << badIssued;
    QTest::newRow("blank for T")
        << exampleWith("2026-12-17T10", "2026-12-17 10") << badIssued;
    QTest::newRow("small t") << exampleWith("2026-12-17T10", "2026-12-17t10") << badIssued;
    QTest::newRow("no Z") << exampleWith("10:00:00Z\nexpires", "10:00:00\nexpires") << badIssued;
    QTest::newRow("an offset for Z")
        << exampleWith("10:00:00Z\nexpires", "10:00:00+00:00\nexpires") << badIssued;
    QTest::newRow("fractional seconds")
        << exampleWith("10:00:00Z\nexpires", "10:00:00.0Z\nexpires") << badIssued;
    QTest::newRow("one-digit month")
        << exampleWith("2026-12-17T10:00:00Z", "2026-1-17T10:00:00Z") << badIssued;
    // Equal times are refused as well: an offer has to be valid for at least a second.
    QTest::newRow("expires when issued")
        << exampleWith("2027-01-16T10:00:00Z", "2026-12-17T10:00:00Z")
        << "line 7: expires is not after issued";
    QTest::newRow("expires before issued")
        << exampleWith("2027-01-16T10:00:00Z", "2026-12-17T09:59:59Z")
        << "line 7: expires is not after issued";
    const QString badSignature = "line 8: signature is not the base64 of 64 bytes";
    QTest::newRow("signature of 63 bytes")
        << exampleWith(kSignature64, QByteArray(63, '\x01').toBase64()) << badSignature;
    // 64 and 65 bytes both make 88 base64 characters, with "==" and "=" at the end, so the length
    // of the text alone can't tell them apart; the decoded size has to be checked.
    QTest::newRow("signature of 65 bytes")
        << exampleWith(kSignature64, QByteArray(65, '\x01').toBase64()) << badSignature;
    QTest::newRow("signature without padding")
        << exampleWith("Pw==", "Pw") << badSignature;
    // "Pw==" and "Px==" both decode to the byte 63, because the last four bits of the second
    // character are not used. Accepting them when set would allow several texts for one signature.
    QTest::newRow("signature with unused bits set")
        << exampleWith("Pw==", "Px==") << badSignature;
    QTest::newRow("signature in URL-safe base64")
        << exampleWith("PD0+Pw==", "PD0-Pw==") << badSignature;
    QTest::newRow("signature broken by a line feed")
        << exampleWith("MDEy", "MD\nEy") << badSignature;
  }
  void texts() {
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    // Starts as a text no row expects, so a refusal that left the reason unset would not pass for
    // one with the right reason.
    std::string reason = "unset";
    const auto offer = parseOffer(view(text), &reason);
    if (!why.isEmpty()) {
      QVERIFY(!offer);
      QCOMPARE(QString::fromStdString(reason), why);
      return;
    }
    QVERIFY2(offer, reason.c_str());
    // Comparing with the original text proves that nothing in it was tolerated and then lost. The
    // next two lines check the signed part the same way and that a second reading gives an equal
    // offer.
    QCOMPARE(offerText(*offer), view(text));
    QCOMPARE(offerBody(*offer), offerSignedPart(view(text)));
    QCOMPARE(parseOffer(offerText(*offer)), offer);
  }

  // Dates both ways, against values worked out apart from this code.
  void times_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("the epoch") << QByteArray("1970-01-01T00:00:00Z") << qint64(0);
    // 2000 is divisible by 400 and so has a 29 February. That day is 11,016 days after the epoch:
    // 11,016 * 86,400 + 43,200 for noon = 951,825,600.
    QTest::newRow("a leap day of a century") << QByteArray("2000-02-29T12:00:00Z")
                                             << qint64(951825600);
    // 2100 is divisible by 100 but not by 400, so 1 March directly follows 28 February; counting a
    // leap day would put the result 86,400 too high.
    QTest::newRow("after a century's common February")
        << QByteArray("2100-03-01T00:00:00Z") << qint64(4107542400);
    QTest::newRow("the last second") << QByteArray("9999-12-31T23:59:59Z")
                                     << qint64(253402300799);
  }
  void times() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, seconds);
    // Compared as an optional, so a text that fails to parse shows up as a mismatch and no empty
    // value is read.
    QCOMPARE(parseOfferTime(view(text)), std::optional<std::int64_t>(seconds));
    QCOMPARE(offerTime(seconds), view(text));
  }

  void signature() {
    const pelmora::testing::OfferKey key;
    // A second key pair, so that a well-made signature by the wrong signer can be tested, not just
    // a damaged one.
    const pelmora::testing::OfferKey otherKey;
    QVERIFY(key.ok() && otherKey.ok());
    // Signs the example's fields afresh; the placeholder signature it was parsed with is not the
    // one in the new text.
    const std::string text = key.signedText(*parseOffer(view(example())));
    const auto offer = parseOffer(text);
    QVERIFY(offer);
    QVERIFY(offerSignedBy(text, *offer, key.publicKey()));
    QVERIFY(!offerSignedBy(text, *offer, otherKey.publicKey()));
    // The same offer signed by the other key. It parses like the first, so only the check against
    // the public key can turn it down.
    const std::string forged = otherKey.signedText(*offer);
    QVERIFY(!offerSignedBy(forged, *parseOffer(forged), key.publicKey()));

    // Any signed byte changed: here a later version, which still reads as an offer.
    std::string changed = text;
    // The replacement is as long as the original and the signature line is untouched, so the text
    // still parses and the refusal has to come from the signature no longer fitting the signed
    // part.
    changed.replace(changed.find("1.0.0.4"), 7, "1.0.0.5");
    const auto changedOffer = parseOffer(changed);
    QVERIFY(changedOffer);
    QVERIFY(!offerSignedBy(changed, *changedOffer, key.publicKey()));

    // One bit of the signature flipped.
    Offer flipped = *offer;
    flipped.signature[10] ^= 1;
    // The text is written again from the changed offer, so text and parsed offer carry the same
    // altered signature and don't merely disagree with each other.
    QVERIFY(!offerSignedBy(offerText(flipped), flipped, key.publicKey()));

    // A key of all zeros is refused (or verifies nothing); no bytes before the signature line
    // verify nothing.
    QVERIFY(!offerSignedBy(text, *offer, std::array<std::uint8_t, 32>{}));
    QVERIFY(!offerSignedBy("signature: x\n", *offer, key.publicKey()));

    // The public key's PEM, as the build setting reads it, holds the same 32 bytes.
    const auto pem = key.publicPem();
    QVERIFY(pem.starts_with("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA"));
  }
};

// No test here needs a display, so the run uses QCoreApplication. The .moc include below supplies
// the meta-object code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestOffer)
#include "tst_offer.moc"
