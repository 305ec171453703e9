// The download buffer: contents survive growth across page and huge-page sizes and moves.
#include <QTest>

#include "bytebuffer.h"

using pelmora::ByteBuffer;

class TestByteBuffer : public QObject {
  Q_OBJECT

 private slots:
  void growsWithoutLosingBytes() {
    ByteBuffer buffer;
    std::string expected;
    // Block sizes that straddle 4 KiB pages and the 2 MiB huge-page rounding.
    for (std::size_t i = 0; expected.size() < (std::size_t{5} << 20); ++i) {
      const std::string block(1 + (i * 7919) % 40000, static_cast<char>('a' + i % 26));
      QVERIFY(buffer.append(block));
      expected += block;
    }
    QCOMPARE(buffer.size(), expected.size());
    QVERIFY(buffer.view() == expected);
  }

  void prepareAndCommitWriteInPlace() {
    ByteBuffer buffer;
    QVERIFY(buffer.reserve(10));
    auto room = buffer.prepare(5);
    QCOMPARE(room.size(), std::size_t{5});
    std::memcpy(room.data(), "hello", 5);
    buffer.commit(3);  // only part of what was prepared arrived
    QCOMPARE(buffer.view(), std::string_view("hel"));
    QVERIFY(buffer.append("p!"));
    QCOMPARE(buffer.view(), std::string_view("help!"));
  }

  void moveAndRelease() {
    ByteBuffer a;
    QVERIFY(a.append("payload"));
    ByteBuffer b(std::move(a));
    QVERIFY(a.empty());
    QCOMPARE(b.view(), std::string_view("payload"));
    a = std::move(b);
    QCOMPARE(a.view(), std::string_view("payload"));
    a.release();
    QVERIFY(a.empty());
    QVERIFY(a.append("again"));
    QCOMPARE(a.view(), std::string_view("again"));
  }

  void impossibleSizeFails() {
    ByteBuffer buffer;
    QVERIFY(!buffer.reserve(~std::size_t{0} - 100));
    QVERIFY(buffer.empty());
  }
};

QTEST_APPLESS_MAIN(TestByteBuffer)
#include "tst_bytebuffer.moc"
