// The offer's digest reads the temporary file back behind its writer, on a thread that gives
// way to everything else, and finish() takes what is left: whatever way the writes, the
// background reads and the finish fall together, the digest is the whole file's; a file
// started over is hashed from its new first byte only; bytes the disk lost give no digest.
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>

#include <string>
#include <thread>

#include "run/filedigest.h"
#include "system/tempfile.h"

using namespace pelmora;
using namespace std::chrono_literals;

namespace {

// `size` bytes that differ at every offset within a piece.
std::string counting(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed + (i >> 16)) & 0xff);
  return bytes;
}

FileDigest::Digest sha256(const std::string& bytes) {
  FileDigest::Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Writes `bytes` to `file` in `blocks` as a download would, waiting `pause` after each so that
// the background reader can catch up (or not, with no pause).
void writeIn(TempFile& file, const std::string& bytes, std::size_t block,
             std::chrono::milliseconds pause) {
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    QVERIFY(file.write({bytes.data() + at, std::min(block, bytes.size() - at)}));
    if (pause.count() > 0) {
      QVERIFY(file.settle());
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace

class TestFileDigest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::filesystem::path temp() const {
    return std::filesystem::path(dir.path().toStdString()) / "new";
  }

 private slots:
  void isTheWholeFilesHoweverTheReadsFall_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("pauseMs");
    // The reader keeps up, piece by piece: finish() has next to nothing left.
    QTest::newRow("followed as written") << (3 << 20) + 17 << (64 << 10) + 3 << 2;
    // All of it arrives at once: finish() reads most of it.
    QTest::newRow("written in one burst") << (12 << 20) + 5 << (32 << 10) << 0;
    QTest::newRow("less than a piece") << 1000 << 1000 << 0;
    QTest::newRow("empty") << 0 << 1 << 0;
  }
  void isTheWholeFilesHoweverTheReadsFall() {
    QFETCH(int, size);
    QFETCH(int, block);
    QFETCH(int, pauseMs);
    const std::string bytes = counting(static_cast<std::size_t>(size), 1);
    TempFile file;
    QVERIFY(file.create(temp()));
    FileDigest digest(file);
    writeIn(file, bytes, static_cast<std::size_t>(block), std::chrono::milliseconds(pauseMs));
    QVERIFY(file.flush());
    const auto taken = digest.finish();
    QVERIFY(taken.has_value());
    QVERIFY(*taken == sha256(bytes));
  }

  // The reader may be anywhere in the first attempt's bytes when the file is emptied.
  void fileStartedOverIsHashedFromItsNewFirstByte() {
    const std::string first = counting(6 << 20, 2), second = counting((2 << 20) + 9, 3);
    TempFile file;
    QVERIFY(file.create(temp()));
    FileDigest digest(file);
    writeIn(file, first, 256 << 10, 1ms);
    QVERIFY(file.restart());
    digest.restart();
    writeIn(file, second, 48 << 10, 0ms);
    QVERIFY(file.flush());
    const auto taken = digest.finish();
    QVERIFY(taken.has_value());
    QVERIFY(*taken == sha256(second));
  }

  // A file cut short behind the updater's back (a disk that lost what it was given) can't be
  // read back whole: no digest, and the reason for the log.
  void bytesTheDiskLostGiveNoDigest() {
    const std::string bytes = counting(4 << 20, 4);
    TempFile file;
    QVERIFY(file.create(temp()));
    writeIn(file, bytes, 1 << 20, 0ms);
    QVERIFY(file.flush());
    std::filesystem::resize_file(temp(), 1 << 20);
    FileDigest digest(file);
    QVERIFY(!digest.finish().has_value());
    QCOMPARE(std::string(digest.lastError().call), std::string("pread"));
  }
};

QTEST_MAIN(TestFileDigest)
#include "tst_filedigest.moc"
