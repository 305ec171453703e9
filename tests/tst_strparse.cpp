// The shared text helpers under every parser: the overflow-checked decimal reader above all,
// at the edges of each limit its callers give it.
#include <QTest>

#include <cstdint>
#include <limits>

#include "base/strparse.h"

namespace str = pelmora::str;

// Checks the text helpers with literal inputs and exact results. Qt Test calls the _data function
// first to fill a table, then runs the decimal test once for each row, feeding the same text and
// limit to both the prefix reader and the whole-text reader. The last test calls the trimming and
// case helpers directly and needs no table.
class TestStrParse : public QObject {
  Q_OBJECT

 private slots:
  // The values streamed into a row must match the columns in order and type, hence the ull
  // suffixes; Qt Test checks the types at run time, not at compile time.
  void leadingDecimal_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qulonglong>("max");
    QTest::addColumn<qulonglong>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<bool>("overflow");
    constexpr qulonglong k64 = std::numeric_limits<std::uint64_t>::max();
    constexpr qulonglong kSigned64 = std::numeric_limits<std::int64_t>::max();

    QTest::newRow("empty") << QByteArray("") << k64 << 0ull << 0 << false;
    QTest::newRow("no digit first") << QByteArray("x12") << k64 << 0ull << 0 << false;
    QTest::newRow("sign is no digit") << QByteArray("-5") << k64 << 0ull << 0 << false;
    QTest::newRow("stops at the first non-digit")
        << QByteArray("12ab3") << k64 << 12ull << 2 << false;
    QTest::newRow("zero") << QByteArray("0") << k64 << 0ull << 1 << false;
    QTest::newRow("leading zeros without bound")
        << QByteArray("0000000000000000000000000042") << k64 << 42ull << 28 << false;
    QTest::newRow("largest 64-bit")
        << QByteArray("18446744073709551615") << k64 << k64 << 20 << false;
    // The text is 2^64, which plain 64-bit arithmetic would turn into 0. On overflow the expected
    // value is the limit itself, with the flag set.
    QTest::newRow("one past 64 bits: no wrap to 0")
        << QByteArray("18446744073709551616") << k64 << k64 << 20 << true;
    QTest::newRow("ten past 64 bits: no wrap to 9")
        << QByteArray("18446744073709551625") << k64 << k64 << 20 << true;
    // Digits are still counted after the overflow, so the caller learns where the number ends: 23
    // here, though the value stopped at the limit.
    QTest::newRow("far past 64 bits: every digit counted")
        << QByteArray("99999999999999999999999") << k64 << k64 << 23 << true;
    QTest::newRow("largest signed 64-bit")
        << QByteArray("9223372036854775807") << kSigned64 << kSigned64 << 19 << false;
    QTest::newRow("one past signed 64-bit")
        << QByteArray("9223372036854775808") << kSigned64 << kSigned64 << 19 << true;
    QTest::newRow("at a small limit") << QByteArray("65535") << 65535ull << 65535ull << 5 << false;
    QTest::newRow("past a small limit by its last digit")
        << QByteArray("65536") << 65535ull << 65535ull << 5 << true;
    // The first five digits give 10000, within 65535; only the sixth takes the number past the
    // limit.
    QTest::newRow("past a small limit by its length")
        << QByteArray("100000") << 65535ull << 65535ull << 6 << true;
    QTest::newRow("limit 0, digit 0") << QByteArray("0") << 0ull << 0ull << 1 << false;
    QTest::newRow("limit 0, digit 1") << QByteArray("1") << 0ull << 0ull << 1 << true;
    // The explicit size 3 keeps the bytes after the NUL; without it QByteArray would stop at the
    // NUL and hold just "7".
    QTest::newRow("NUL ends the digits") << QByteArray(
                                                "7\0"
                                                "8",
                                                3)
                                         << k64 << 7ull << 1 << false;
  }
  void leadingDecimal() {
    QFETCH(QByteArray, text);
    QFETCH(qulonglong, max);
    QFETCH(qulonglong, value);
    QFETCH(int, digits);
    QFETCH(bool, overflow);
    const str::Decimal d = str::leadingDecimal({text.constData(), std::size_t(text.size())}, max);
    // QCOMPARE wants both sides of one type, and qulonglong need not be the same type as
    // std::uint64_t even at equal width.
    QCOMPARE(d.value, std::uint64_t{value});
    QCOMPARE(d.digits, std::size_t(digits));
    QCOMPARE(d.overflow, overflow);
    // The whole-text form takes exactly the texts that are digits alone and within the limit.
    const auto whole = str::decimalValue({text.constData(), std::size_t(text.size())}, max);
    // For "12ab3" digits is 2 but the size is 5, so no value is expected; the empty text fails on
    // digits > 0.
    QCOMPARE(whole.has_value(), digits > 0 && digits == text.size() && !overflow);
    if (whole) QCOMPARE(*whole, std::uint64_t{value});
  }

  void textHelpers() {
    QCOMPARE(str::trimBlanks(" \t a b \t "), std::string_view("a b"));
    QCOMPARE(str::trimBlanks("\r\nx\r\n"), std::string_view("\r\nx\r\n"));  // only blanks
    QCOMPARE(str::trimBlanks(" \t"), std::string_view());
    QCOMPARE(str::toLower("Set-COOKIE: Ä1"), std::string("set-cookie: Ä1"));
    QVERIFY(str::equalsIgnoreCase("Content-Length", "content-LENGTH"));
    // A text that is merely a prefix of the other must not compare equal.
    QVERIFY(!str::equalsIgnoreCase("Content-Length", "Content-Lengt"));
    // ASCII only: bytes of other letters must match exactly, and '@' is not a capital '`'.
    QVERIFY(!str::equalsIgnoreCase("\xC3\x84", "\xC3\xA4"));
    // '@' (0x40) and '`' (0x60) differ by 0x20, just as 'A' and 'a' do, so folding that bit
    // without a letter check would make them equal.
    QVERIFY(!str::equalsIgnoreCase("@", "`"));
  }
};

QTEST_APPLESS_MAIN(TestStrParse)
#include "tst_strparse.moc"
