// The temporary file is held by its descriptor from creation to the rename: whatever is planted
// or swapped under its name meanwhile is neither written through, nor changed, nor put in place
// of the main program.
#include <sys/stat.h>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include "base/serverlayout.h"
#include "files.h"
#include "system/tempfile.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

std::span<const char> text(const char* s) { return {s, std::strlen(s)}; }

// What the file reads back as, through its own handle.
std::string contents(TempFile& file) {
  const ImageReader reader = file.reader();
  const auto bytes = reader.bytes(0, static_cast<std::size_t>(reader.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
}

}  // namespace

class TestTempFile : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  std::filesystem::path folder() const { return dir.path().toStdString(); }
  std::filesystem::path temp() const { return folder() / layout::kTempName; }
  std::filesystem::path target() const { return folder() / layout::kMainName; }
  std::filesystem::path elsewhere() const { return folder() / "elsewhere"; }

 private slots:
  void init() {
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      std::filesystem::remove_all(entry.path());
    QVERIFY(writeFile(target(), "old"));
    QVERIFY(::chmod(target().c_str(), 0750) == 0);
    QVERIFY(writeFile(elsewhere(), "e"));
    QVERIFY(::chmod(elsewhere().c_str(), 0600) == 0);
  }

  void placesTheWrittenFileWithTheTargetsPermissions() {
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("new ")));
    QVERIFY(file.write(text("file")));
    QVERIFY(file.flush());
    QVERIFY(file.copyPermissions(target()));
    QCOMPARE(contents(file), std::string("new file"));
    QCOMPARE(file.replace(target()), TempFile::Placed::Ok);
    QVERIFY(readFile(target()) == "new file");
    QCOMPARE(modeOf(target()), mode_t(0750));
    QVERIFY(!std::filesystem::exists(temp()));
  }

  void restartedFileHoldsOnlyWhatFollows() {
    // A download that starts over writes a shorter file: nothing of the first may remain past
    // its end. Reading back between writes moves nothing: each write follows the last.
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("first, longer")));
    QCOMPARE(contents(file), std::string("first, longer"));
    QVERIFY(file.write(text(" attempt")));
    QCOMPARE(file.reader().size(), std::uint64_t{21});
    QVERIFY(file.restart());
    QVERIFY(file.write(text("second")));
    QCOMPARE(contents(file), std::string("second"));
    QCOMPARE(file.replace(target()), TempFile::Placed::Ok);
    QVERIFY(readFile(target()) == "second");
  }

  void leftoverFileOrLinkUnderTheNameIsReplacedNotFollowed() {
    std::filesystem::create_symlink(elsewhere(), temp());
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("new")));
    QVERIFY(readFile(elsewhere()) == "e");
    QVERIFY(!std::filesystem::is_symlink(temp()));
  }

  void linkPlantedAfterCreationIsNotFollowedNorPlaced() {
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("new")));
    QVERIFY(std::filesystem::remove(temp()));
    std::filesystem::create_symlink(elsewhere(), temp());
    QVERIFY(file.flush());
    QVERIFY(file.copyPermissions(target()));
    QCOMPARE(modeOf(elsewhere()), mode_t(0600));  // chmod went to our file, not the link
    QCOMPARE(file.replace(target()), TempFile::Placed::NotOurs);
    QVERIFY(readFile(target()) == "old");
    QVERIFY(std::filesystem::is_symlink(temp()));  // not ours to remove either
  }

  void fileSwappedBeforeTheRenameIsNotPlaced() {
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("verified")));
    QVERIFY(std::filesystem::remove(temp()));
    QVERIFY(writeFile(temp(), "evil"));
    QCOMPARE(contents(file), std::string("verified"));  // the check still reads what we wrote
    QCOMPARE(file.replace(target()), TempFile::Placed::NotOurs);
    QVERIFY(readFile(target()) == "old");
  }

  void failedRenameKeepsTheTargetAndRemovesTheFile() {
    QVERIFY(std::filesystem::remove(target()));
    QVERIFY(std::filesystem::create_directory(target()));
    QVERIFY(writeFile(target() / "keep", "k"));
    TempFile file;
    QVERIFY(file.create(temp()));
    QVERIFY(file.write(text("new")));
    QCOMPARE(file.replace(target()), TempFile::Placed::Failed);
    QVERIFY(readFile(target() / "keep") == "k");
    QVERIFY(!std::filesystem::exists(temp()));
  }

  void abandonedFileIsRemoved() {
    {
      TempFile file;
      QVERIFY(file.create(temp()));
      QVERIFY(file.write(text("partial")));
    }
    QVERIFY(!std::filesystem::exists(temp()));
  }

  void folderUnderTheNameFailsCreation() {
    QVERIFY(std::filesystem::create_directory(temp()));
    TempFile file;
    QVERIFY(!file.create(temp()));
    QVERIFY(std::filesystem::is_directory(temp()));
  }
};

QTEST_MAIN(TestTempFile)
#include "tst_tempfile.moc"
