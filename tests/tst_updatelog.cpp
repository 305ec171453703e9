// The run's log file: one safe line per event whatever the text, bounded in size, written where
// it can be or not at all, and never through whatever others put under its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QTemporaryDir>
#include <QTest>

#include <cctype>
#include <functional>
#include <future>
#include <string>

#include "base/uniquehandle.h"
#include "files.h"
#include "run/updatelog.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// Puts something under the log's name `name`, maybe pointing at `elsewhere`.
using Plant =
    std::function<bool(const std::filesystem::path& name, const std::filesystem::path& elsewhere)>;

}  // namespace

Q_DECLARE_METATYPE(Plant)

class TestUpdateLog : public QObject {
  Q_OBJECT

  static std::filesystem::path folderOf(const QTemporaryDir& dir) {
    return dir.path().toStdString();
  }

 private slots:
  void safeText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("safe");
    QTest::newRow("plain") << QByteArray("GET /x: HTTP/1.1 200 OK")
                           << QByteArray("GET /x: HTTP/1.1 200 OK");
    QTest::newRow("Chinese kept") << QByteArray("无法连接") << QByteArray("无法连接");
    QTest::newRow("four-byte sequence kept")
        << QByteArray("\xF0\x9F\x98\x80") << QByteArray("\xF0\x9F\x98\x80");
    // A server's text must not start lines of its own in the file.
    QTest::newRow("line ends") << QByteArray("a\r\nb\n") << QByteArray("a\\x0D\\x0Ab\\x0A");
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7F", 4) << QByteArray("a\\x00b\\x7F");
    // A backslash breaks no line: a Windows path reads as it is written.
    QTest::newRow("backslash kept") << QByteArray("C:\\Program Files\\Pelmora")
                                    << QByteArray("C:\\Program Files\\Pelmora");
    QTest::newRow("lone continuation byte") << QByteArray("a\x80z") << QByteArray("a\\x80z");
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QByteArray("\\xC0\\xAF");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QByteArray("\\xED\\xA0\\x80");
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xF4\x90\x80\x80") << QByteArray("\\xF4\\x90\\x80\\x80");
    QTest::newRow("cut short at the end") << QByteArray("ok\xE6\x97") << QByteArray("ok\\xE6\\x97");
    // The edges of what a viewer or a terminal acts on (the characters themselves reach the
    // log through a run in tst_updaterun): the ends of the C1 range go byte by byte, as a stray
    // byte does; their neighbours, which are only shown, stay.
    QTest::newRow("first and last C1")
        << QByteArray("\xC2\x80\xC2\x9F") << QByteArray("\\xC2\\x80\\xC2\\x9F");
    QTest::newRow("no-break space after the C1 range kept")
        << QByteArray("\xC2\xA0") << QByteArray("\xC2\xA0");
    QTest::newRow("neighbours of the separators kept: U+2027, U+2030")
        << QByteArray("\xE2\x80\xA7\xE2\x80\xB0") << QByteArray("\xE2\x80\xA7\xE2\x80\xB0");
    QTest::newRow("zero width joiner kept: emoji sequences need it")
        << QByteArray("\xE2\x80\x8D") << QByteArray("\xE2\x80\x8D");
  }
  void safeText() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, safe);
    QCOMPARE(QByteArray::fromStdString(logSafe(text.toStdString())), safe);
  }

  void linesAreStampedAndAppended() {
    QTemporaryDir dir;
    UpdateLog log(folderOf(dir), {});
    log.write("first");
    log.write("second\nline");
    QCOMPARE(log.file(), folderOf(dir) / "PelmoraUpdate.log");
    const std::string text = readFile(log.file());
    // "YYYY-MM-DD hh:mm:ss.mmm +hh:mm " before each event.
    const auto stamped = [](std::string_view line, std::string_view event) {
      constexpr std::string_view shape = "0000-00-00 00:00:00.000 ±00:00 ";
      constexpr std::size_t sign = shape.find("±");
      const std::size_t length = shape.size() - 1;  // "±" is two bytes, the sign one
      if (line.size() != length + event.size() || !line.ends_with(event)) return false;
      for (std::size_t i = 0, at = 0; i < shape.size(); ++i, ++at) {
        if (i == sign) {
          if (line[at] != '+' && line[at] != '-') return false;
          ++i;  // the second byte of "±"
        } else if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[at]))
                                   : line[at] != shape[i]) {
          return false;
        }
      }
      return true;
    };
    const std::size_t end = text.find('\n');
    QVERIFY2(end != std::string::npos && text.back() == '\n', text.c_str());
    QVERIFY2(stamped(std::string_view(text).substr(0, end), "first"), text.c_str());
    QVERIFY2(
        stamped(std::string_view(text).substr(end + 1, text.size() - end - 2), "second\\x0Aline"),
        text.c_str());
    // The offset from UTC, which a support person needs to line the log up with a server's.
    QCOMPARE(timeStamp({2026, 1, 2, 3, 4, 5, 6, 480}), std::string("2026-01-02 03:04:05.006 +08:00"));
    QCOMPARE(timeStamp({2026, 1, 2, 3, 4, 5, 6, 0}), std::string("2026-01-02 03:04:05.006 +00:00"));
    QCOMPARE(timeStamp({2026, 1, 2, 3, 4, 5, 6, -210}),
             std::string("2026-01-02 03:04:05.006 -03:30"));
  }

  void pastItsSizeTheLogStartsAgainKeepingOneGeneration() {
    QTemporaryDir dir;
    UpdateLog log(folderOf(dir), {});
    const std::filesystem::path file = folderOf(dir) / "PelmoraUpdate.log";
    const std::filesystem::path older = folderOf(dir) / "PelmoraUpdate.log.1";
    const std::string event(1000, 'e');
    int written = 0;
    while (!std::filesystem::exists(older)) {
      log.write(event + std::to_string(++written));
      QVERIFY(written < 2000);
    }
    QVERIFY(std::filesystem::file_size(older) <= UpdateLog::kMaxSize);
    QVERIFY(std::filesystem::file_size(older) > UpdateLog::kMaxSize - 2000);
    QVERIFY(readFile(file).find(event + std::to_string(written) + '\n') != std::string::npos);
    QVERIFY(readFile(older).find(event + std::to_string(written - 1) + '\n') != std::string::npos);
    // The next turn replaces the older generation: never more than two files.
    for (std::uintmax_t size = 0; std::filesystem::file_size(file) >= size;) {
      size = std::filesystem::file_size(file);
      log.write(event);
    }
    QVERIFY(readFile(older).find(event + std::to_string(written) + '\n') != std::string::npos);
    QCOMPARE(std::distance(std::filesystem::directory_iterator(folderOf(dir)),
                           std::filesystem::directory_iterator()),
             2);
  }

  void whereTheFolderRefusesTheFallbackTakesIt() {
    QTemporaryDir dir;
    QVERIFY(writeFile(folderOf(dir) / "file", "x"));
    // Nothing can be made under a file, not even by root.
    const std::filesystem::path fallback = folderOf(dir) / "state" / "pelmora";
    UpdateLog log(folderOf(dir) / "file" / "app", fallback);
    log.write("one");
    log.write("two");
    QCOMPARE(log.file(), fallback / "PelmoraUpdate.log");
    const std::string text = readFile(log.file());
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), 2);
    // A refusal that passes sends the next line back where it belongs.
    QVERIFY(std::filesystem::remove(folderOf(dir) / "file"));
    QVERIFY(std::filesystem::create_directories(folderOf(dir) / "file" / "app"));
    log.write("three");
    QCOMPARE(log.file(), folderOf(dir) / "file" / "app" / "PelmoraUpdate.log");

    QVERIFY(writeFile(folderOf(dir) / "other", "x"));
    UpdateLog nowhere(folderOf(dir) / "other" / "app", folderOf(dir) / "other" / "state");
    nowhere.write("lost");
    QVERIFY(nowhere.file().empty());
  }

  // In a folder that others can write (the updater run as root beside a program anyone may
  // change), whatever they put under the log's name must not take the line somewhere else,
  // hold the run up, or create a file: only a regular file of one name is a log; anything
  // else is a place that can't be written, and the line goes to the next one.
  void onlyARegularFileOfOneNameTakesTheLog_data() {
    QTest::addColumn<Plant>("plant");
    const auto keep = [](const std::filesystem::path& file) { return writeFile(file, "kept\n"); };
    QTest::newRow("a link to a file elsewhere")
        << Plant([keep](const auto& name, const auto& elsewhere) {
             return keep(elsewhere) && ::symlink(elsewhere.c_str(), name.c_str()) == 0;
           });
    QTest::newRow("a link to a file not there yet")
        << Plant([](const auto& name, const auto& elsewhere) {
             return ::symlink(elsewhere.c_str(), name.c_str()) == 0;
           });
    QTest::newRow("a second name of a file elsewhere")
        << Plant([keep](const auto& name, const auto& elsewhere) {
             return keep(elsewhere) && ::link(elsewhere.c_str(), name.c_str()) == 0;
           });
    QTest::newRow("a FIFO, whose opening waits for a reader")
        << Plant([](const auto& name, const auto&) { return ::mkfifo(name.c_str(), 0666) == 0; });
    QTest::newRow("a folder") << Plant(
        [](const auto& name, const auto&) { return std::filesystem::create_directory(name); });
  }
  void onlyARegularFileOfOneNameTakesTheLog() {
    QFETCH(Plant, plant);
    QTemporaryDir dir;
    const std::filesystem::path app = folderOf(dir) / "app";
    const std::filesystem::path fallback = folderOf(dir) / "state";
    const std::filesystem::path elsewhere = folderOf(dir) / "elsewhere";
    const std::filesystem::path name = app / "PelmoraUpdate.log";
    QVERIFY(std::filesystem::create_directory(app));
    QVERIFY(plant(name, elsewhere));
    const bool existed = std::filesystem::exists(elsewhere);

    UpdateLog log(app, fallback);
    auto written = std::async(std::launch::async, [&log] { log.write("line"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Held in open() by a FIFO: a reader lets it go, so that the test can end.
      const UniqueFd reader(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      written.wait();
      QFAIL("the line waited for what stands under the log's name");
    }
    QCOMPARE(log.file(), fallback / "PelmoraUpdate.log");
    QVERIFY(readFile(log.file()).ends_with(" line\n"));
    QCOMPARE(std::filesystem::exists(elsewhere), existed);
    if (existed) QCOMPARE(readFile(elsewhere), std::string("kept\n"));
  }

  // Turning the file over moves a link standing as the older generation out of the way; the
  // file it points to is never written.
  void theTurnoverReplacesALinkAsTheOlderFile() {
    QTemporaryDir dir;
    const std::filesystem::path file = folderOf(dir) / "PelmoraUpdate.log";
    const std::filesystem::path older = folderOf(dir) / "PelmoraUpdate.log.1";
    const std::filesystem::path elsewhere = folderOf(dir) / "elsewhere";
    const std::string full(UpdateLog::kMaxSize, 'f');
    QVERIFY(writeFile(file, full));
    QVERIFY(writeFile(elsewhere, "kept\n"));
    QVERIFY(::symlink(elsewhere.c_str(), older.c_str()) == 0);
    UpdateLog log(folderOf(dir), folderOf(dir) / "state");
    log.write("line");
    QCOMPARE(log.file(), file);
    QVERIFY(readFile(file).ends_with(" line\n"));
    QVERIFY(std::filesystem::is_regular_file(std::filesystem::symlink_status(older)));
    QVERIFY(readFile(older) == full);
    QCOMPARE(readFile(elsewhere), std::string("kept\n"));
  }
};

QTEST_MAIN(TestUpdateLog)
#include "tst_updatelog.moc"
