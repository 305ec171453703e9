// Version comparison and the size text of the status row.
#include <QTest>

#include "image/versiontext.h"

using pelmora::parseVersion;
using pelmora::sizeText;
using pelmora::trimVersionReply;

// Feeds tables of input and expected output to parseVersion, trimVersionReply and sizeText, with
// no window or server. Each _data slot fills the rows that Qt Test hands one at a time to the slot
// of the same name. The update decision is put together here from its parts: trim the reply, parse
// both sides, then ask whether installed < offered.
class TestVersionText : public QObject {
  Q_OBJECT

 private slots:
  void updateDue_data() {
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("expected");  // 1 due, 0 not due, -1 the reply is no version

    QTest::newRow("newer build") << "1.0.0.1" << QByteArray("1.0.0.2") << 1;
    QTest::newRow("same build") << "1.0.0.1" << QByteArray("1.0.0.1") << 0;
    QTest::newRow("10 after 9, numerically") << "1.0.0.9" << QByteArray("1.0.0.10") << 1;
    QTest::newRow("9 before 10: no downgrade") << "1.0.0.10" << QByteArray("1.0.0.9") << 0;
    QTest::newRow("trailing line break is not an update")
        << "1.0.0.1" << QByteArray("1.0.0.1\r\n") << 0;
    QTest::newRow("blanks, tabs and BOM dropped")
        << "1.0.0.1" << QByteArray("\xEF\xBB\xBF \t1.0.0.2\n") << 1;
    QTest::newRow("missing parts count as zero") << "1.2.0.0" << QByteArray("1.2") << 0;
    QTest::newRow("installed 0, any real version") << "0" << QByteArray("0.0.0.1") << 1;
    QTest::newRow("installed 0, reply 0") << "0" << QByteArray("0") << 0;
    QTest::newRow("largest parts")
        << "65535.65535.65535.65534" << QByteArray("65535.65535.65535.65535") << 1;
    QTest::newRow("empty body") << "1.0.0.1" << QByteArray("") << -1;
    QTest::newRow("only blanks") << "1.0.0.1" << QByteArray(" \r\n") << -1;
    QTest::newRow("HTML error page")
        << "1.0.0.1" << QByteArray("<html><body>Not here</body></html>") << -1;
    // One more than the largest part the row above accepts.
    QTest::newRow("part over 65535") << "1.0.0.1" << QByteArray("1.0.0.65536") << -1;
    QTest::newRow("five parts") << "1.0.0.1" << QByteArray("1.0.0.1.1") << -1;
    QTest::newRow("empty part") << "1.0.0.1" << QByteArray("1..0.2") << -1;
    QTest::newRow("trailing dot") << "1.0.0.1" << QByteArray("1.0.0.") << -1;
    QTest::newRow("sign") << "1.0.0.1" << QByteArray("+2.0") << -1;
    QTest::newRow("inner blank") << "1.0.0.1" << QByteArray("1.0 .2") << -1;
    // The explicit length 8 keeps the NUL: seven characters of version and the zero byte. Without
    // it the array would end before the NUL and the row would offer a plain 1.0.0.2.
    QTest::newRow("NUL byte") << "1.0.0.1" << QByteArray("1.0.0.2\0", 8) << -1;
    QTest::newRow("long zeros") << "1.0.0.1" << QByteArray("000000002") << -1;
  }
  void updateDue() {
    QFETCH(QString, installed);
    QFETCH(QByteArray, reply);
    QFETCH(int, expected);
    // Pointer and size go in together, so a NUL inside the reply reaches the parser instead of
    // ending the text early.
    const auto offered =
        parseVersion(trimVersionReply(std::string_view(reply.data(), reply.size())));
    if (expected < 0) {
      QVERIFY(!offered);
      return;
    }
    QVERIFY(offered);
    const auto current = parseVersion(installed.toStdString());
    QVERIFY(current);
    // Strictly less: an equal and an older reply both give false, which is the 0 of the table.
    QCOMPARE(*current < *offered, expected == 1);
  }

  void trimKeepsInnerText() {
    QCOMPARE(trimVersionReply("\xEF\xBB\xBF 2.1.0.7\r\n"), std::string_view("2.1.0.7"));
  }

  void sizeText_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "(0.00KB)";
    QTest::newRow("unknown") << qint64(-1) << "(0.00KB)";
    // 128 / 1024 is exactly 0.125, a true tie; rounding half to even would give 0.12.
    QTest::newRow("128: half rounds away from zero") << qint64(128) << "(0.13KB)";
    QTest::newRow("1536") << qint64(1536) << "(1.50KB)";
    QTest::newRow("1048571") << qint64(1048571) << "(1024.00KB)";
    // The unit follows the byte count, not the rounded number: 1023.999 prints as 1024.00 but
    // stays in KB until 1048576 bytes.
    QTest::newRow("1048575") << qint64(1048575) << "(1024.00KB)";
    QTest::newRow("1048576") << qint64(1048576) << "(1.00MB)";
    QTest::newRow("1572864") << qint64(1572864) << "(1.50MB)";
    QTest::newRow("largest 32-bit") << qint64(2147483647) << "(2048.00MB)";
    QTest::newRow("5 bytes") << qint64(5) << "(0.00KB)";
    QTest::newRow("6 bytes rounds up") << qint64(6) << "(0.01KB)";
  }
  void sizeText() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // The qualified name is needed: inside this class a bare sizeText finds the test slot.
    QCOMPARE(QString::fromStdString(pelmora::sizeText(bytes)), text);
  }

  void sizeTextUsesLocaleSeparator() {
    QCOMPARE(pelmora::sizeText(1572864, ","), std::string("(1,50MB)"));
  }
};

QTEST_APPLESS_MAIN(TestVersionText)
#include "tst_versiontext.moc"
