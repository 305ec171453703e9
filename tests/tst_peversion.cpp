// The PE layout and the installed version reader: good images of both formats, every cut
// point of an image, hostile variants, the program names and the rule over them, files on disk,
// and `pelmora-release version`.
#include "files.h"
#include "image/pe.h"
#include "image/peversion.h"
#include "pewriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// Holds a copy of some bytes that ends exactly where an inaccessible page begins, so that a
// read one byte past the end crashes even without a sanitizer.
class GuardedBytes {
 public:
  // Rounds the size up to whole pages, adds one page for the guard, and places the bytes against
  // it. With 4096-byte pages, 5000 bytes take 2 pages, the mapping is 12288 bytes, and the copy
  // starts at 8192 - 5000 = 3192 so that it ends at 8192, where the guard begins. For an empty
  // input the mapping is the guard page alone, and the view starts right at it.
  explicit GuardedBytes(std::span<const std::uint8_t> bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (bytes.size() + page - 1) / page;
    length_ = (pages + 1) * page;
    void* map =
        ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) qFatal("mmap failed");
    base_ = static_cast<std::uint8_t*>(map);
    if (::mprotect(base_ + pages * page, page, PROT_NONE) != 0) qFatal("mprotect failed");
    std::uint8_t* start = base_ + pages * page - bytes.size();
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    view_ = {start, bytes.size()};
  }
  ~GuardedBytes() { ::munmap(base_, length_); }
  // The object owns the mapping; a copy would unmap it a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::span<const std::uint8_t> bytes() const { return view_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  // Points into the mapping, so it must not be used after the object is gone.
  std::span<const std::uint8_t> view_;
};

QByteArray toQByteArray(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

// Borrows the array's memory without copying, so the QByteArray must outlive the span.
// toQByteArray, in contrast, makes a copy.
std::span<const std::uint8_t> asBytes(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          static_cast<std::size_t>(bytes.size())};
}

// Returns text, not anything pointing into the image, because the guarded copy is unmapped on
// return.
std::optional<std::string> readGuarded(std::span<const std::uint8_t> bytes) {
  const GuardedBytes guarded(bytes);
  const auto version = readFileVersion(guarded.bytes());
  if (!version) return std::nullopt;
  return versionText(*version);
}

// The usual fixture: a small image with a version resource. The returned fields give the file
// offsets of its headers and resource nodes, which the tests use to patch one value at a time.
PeImage versioned(bool pe32plus, FileVersion version = makeVersion(1, 2, 3, 4)) {
  PeOptions options;
  options.pe32plus = pe32plus;
  options.fileVersion = version;
  return buildPeImage(options);
}

using Names = std::optional<VersionNames>;

// An empty string stands for a name that is absent or empty. An image whose names can't be read at
// all is std::nullopt instead, and the tests keep the two apart.
Names named(const char* originalFilename, const char* productName) {
  return VersionNames{originalFilename, productName};
}

// Found relative to the test program and not the working directory, so the tests can be started
// from anywhere.
QString releaseTool() {
  return QCoreApplication::applicationDirPath() + "/../tools/pelmora-release";
}

}  // namespace

// Lets QTest::addColumn and QFETCH carry a Names value.
Q_DECLARE_METATYPE(Names)

class TestPeVersion : public QObject {
  Q_OBJECT

 private slots:
  void readsFileVersion_data();
  void readsFileVersion();
  void everyCutPoint_data();
  void everyCutPoint();
  void hostileImages_data();
  void hostileImages();
  void readsVersionNames_data();
  void readsVersionNames();
  void sameProgram_data();
  void sameProgram();
  void layoutOfFixture_data();
  void layoutOfFixture();
  void rvaToOffset_data();
  void rvaToOffset();
  void installedVersionText_data();
  void installedVersionText();
  void releaseVersionCommand();
  void releaseUsage_data();
  void releaseUsage();
};

void TestPeVersion::readsFileVersion_data() {
  QTest::addColumn<bool>("pe32plus");
  QTest::addColumn<QString>("fileVersion");
  QTest::addColumn<QString>("productVersion");
  QTest::addColumn<QString>("expected");
  // The optional headers of the two formats differ in length, which moves the data directories and
  // the section table, so each row runs for both.
  for (const bool plus : {false, true}) {
    const char* format = plus ? "PE32+" : "PE32";
    for (const char* v :
         {"1.2.3.4", "3.0.0.0", "10.0.65535.7", "65535.65535.65535.65535", "0.0.0.0"})
      QTest::addRow("%s %s", format, v) << plus << QString(v) << QString() << QString(v);
    QTest::addRow("%s product version and strings ignored", format)
        << plus << QStringLiteral("2.0.0.1") << QStringLiteral("9.9.9.9")
        << QStringLiteral("2.0.0.1");
  }
}

void TestPeVersion::readsFileVersion() {
  QFETCH(bool, pe32plus);
  QFETCH(QString, fileVersion);
  QFETCH(QString, productVersion);
  QFETCH(QString, expected);
  PeOptions options;
  options.pe32plus = pe32plus;
  options.fileVersion = parseFileVersion(fileVersion.toStdString());
  if (!productVersion.isEmpty()) {
    // The product words, and both version strings, all say something else.
    options.productVersion = parseFileVersion(productVersion.toStdString());
    options.fileVersionString = productVersion.toStdString();
    options.productVersionString = productVersion.toStdString();
  }
  const auto text = readGuarded(buildPe(options));
  QVERIFY(text.has_value());
  QCOMPARE(QString::fromStdString(*text), expected);
}

void TestPeVersion::everyCutPoint_data() {
  QTest::addColumn<bool>("pe32plus");
  QTest::newRow("PE32") << false;
  QTest::newRow("PE32+") << true;
}

// A file cut anywhere has no readable version: even a cut in the padding after VS_VERSIONINFO
// leaves the resource section's raw data past the end of the file.
void TestPeVersion::everyCutPoint() {
  QFETCH(bool, pe32plus);
  const PeImage image = versioned(pe32plus);
  // Runs up to and including the full size. The last round reads the whole image, which shows that
  // the cuts cause the refusals and not the fixture.
  for (std::size_t cut = 0; cut <= image.bytes.size(); ++cut) {
    const auto text = readGuarded(std::span(image.bytes).first(cut));
    // A second guarded copy, because the one inside readGuarded no longer exists here.
    const GuardedBytes guarded(std::span(image.bytes).first(cut));
    const auto names = readVersionNames(guarded.bytes());
    if (cut < image.bytes.size()) {
      QVERIFY2(!text.has_value(), qPrintable(QStringLiteral("cut at %1").arg(cut)));
      QVERIFY2(!names.has_value(), qPrintable(QStringLiteral("names cut at %1").arg(cut)));
    } else {
      // An empty optional compares unequal to the text, so this needs no separate check for a
      // value.
      QVERIFY2(text == "1.2.3.4", qPrintable(QStringLiteral("cut at %1").arg(cut)));
      QVERIFY2(names && names->productName == "Pelmora", "whole image");
    }
  }
}

// Each row copies a good image and damages one spot, so a refusal can be put down to that spot.
// The values are mostly one short of valid, just past an end, or large enough to wrap a 32-bit
// sum.
void TestPeVersion::hostileImages_data() {
  QTest::addColumn<QByteArray>("image");
  for (const bool plus : {false, true}) {
    const PeImage base = versioned(plus);
    const PeFields& f = base.fields;
    const char* format = plus ? "PE32+" : "PE32";
    // The resource directory has index 2, and each entry takes 8 bytes.
    const std::size_t resourceDirectory = f.dataDirectories + 2 * 8;
    const auto row = [&](const char* name, auto patch) {
      std::vector<std::uint8_t> bytes = base.bytes;
      patch(bytes);
      QTest::addRow("%s: %s", format, name) << toQByteArray(bytes);
    };
    using Bytes = std::vector<std::uint8_t>;
    const std::size_t end = base.bytes.size();

    row("no MZ", [&](Bytes& b) { b[0] = 'X'; });
    // The smallest offset with nothing behind it: the signature would begin exactly at the end of
    // the file.
    row("e_lfanew past end of file",
        [&](Bytes& b) { putU32(b, f.lfanew, static_cast<std::uint32_t>(end)); });
    // 0xFFFFFFFC plus the signature's 4 bytes wraps to 0 in 32 bits, so a check of the sum alone
    // would let it pass.
    row("e_lfanew near 4 GiB", [&](Bytes& b) { putU32(b, f.lfanew, 0xFFFFFFFC); });
    row("no PE signature", [&](Bytes& b) { b[f.peSignature + 1] = 'X'; });
    // Neither 0x10B (PE32) nor 0x20B (PE32+).
    row("unknown optional header magic", [&](Bytes& b) { putU16(b, f.optionalHeader, 0x107); });
    row("SizeOfOptionalHeader past end of file",
        [&](Bytes& b) { putU16(b, f.sizeOfOptionalHeader, 0xFFFF); });
    // Leaves room for 16 bytes of directories, two entries, while the count still claims more. The
    // resource entry is the third and so lies outside the header.
    row("directories overrun SizeOfOptionalHeader", [&](Bytes& b) {
      putU16(b, f.sizeOfOptionalHeader,
             static_cast<std::uint16_t>(f.dataDirectories - f.optionalHeader + 16));
    });
    // The same entry is ruled out by the count instead: indexes 0 and 1 exist, 2 doesn't.
    row("only two data directories", [&](Bytes& b) { putU32(b, f.numberOfRvaAndSizes, 2); });
    // 65535 headers of 40 bytes each would need over 2.6 million bytes.
    row("section table past end of file", [&](Bytes& b) { putU16(b, f.numberOfSections, 0xFFFF); });
    row("resource RVA outside all sections",
        [&](Bytes& b) { putU32(b, resourceDirectory, 0x00F00000); });
    row("resource raw data past end of file",
        [&](Bytes& b) { putU32(b, f.rsrcSection + kSectionSizeOfRawData, 0x00100000); });
    // Adding 0x200 to 0xFFFFFE00 gives 0 in 32 bits, so the end of the raw data would seem to lie
    // at the start of the file.
    row("resource PointerToRawData near 4 GiB",
        [&](Bytes& b) { putU32(b, f.rsrcSection + kSectionPointerToRawData, 0xFFFFFE00); });
    // The high bit marks a subdirectory and the remaining 0 is the root's own offset. A walk that
    // simply followed it would go round for ever.
    row("type entry points back to the root",
        [&](Bytes& b) { putU32(b, f.typeEntry + 4, 0x80000000); });
    // Directory offsets count from the start of the resource tree, not of the file, hence the
    // subtraction of resourceRoot.
    row("name entry points to its own directory", [&](Bytes& b) {
      putU32(b, f.nameEntry + 4,
             0x80000000 | static_cast<std::uint32_t>(f.nameDirectory - f.resourceRoot));
    });
    // The third level has to lead to a data entry; here it claims one more directory.
    row("language entry opens a fourth level", [&](Bytes& b) {
      putU32(b, f.languageEntry + 4,
             0x80000000 | static_cast<std::uint32_t>(f.languageDirectory - f.resourceRoot));
    });
    // With the high bit clear the entry points straight to data, two levels too early.
    row("type entry is a data entry", [&](Bytes& b) {
      putU32(b, f.typeEntry + 4, static_cast<std::uint32_t>(f.dataEntry - f.resourceRoot));
    });
    // The low bits still read 16, the number of RT_VERSION, but the high bit makes them the offset
    // of a name. Masking the bit away would wrongly match.
    row("RT_VERSION given as a name", [&](Bytes& b) { putU32(b, f.typeEntry, 0x80000010); });
    // The two counts together claim 131070 entries of 8 bytes. Changing the type to 3 removes the
    // match that would end the search early, so it is the bounds check that has to stop it.
    row("huge entry counts without RT_VERSION", [&](Bytes& b) {
      putU16(b, f.resourceRoot + 12, 0xFFFF);
      putU16(b, f.resourceRoot + 14, 0xFFFF);
      putU32(b, f.typeEntry, 3);
    });
    // Without the high bit the offset is still 0x7FFFFFF0, far outside the section.
    row("directory offset near 4 GiB", [&](Bytes& b) { putU32(b, f.typeEntry + 4, 0xFFFFFFF0); });
    row("data entry size past end of file",
        [&](Bytes& b) { putU32(b, f.dataEntry + 4, 0x7FFFFFFF); });
    // The block's header and key take 40 bytes with padding and VS_FIXEDFILEINFO another 52, so 92
    // are needed. 64 ends in the middle of the fixed part.
    row("data entry shorter than VS_FIXEDFILEINFO",
        [&](Bytes& b) { putU32(b, f.dataEntry + 4, 64); });
    row("data entry RVA outside all sections",
        [&](Bytes& b) { putU32(b, f.dataEntry, 0x00F00000); });
    // 0xFFFFFFF0 plus 16 wraps to 0, so the range would seem to end before it starts.
    row("data entry RVA near 4 GiB", [&](Bytes& b) { putU32(b, f.dataEntry, 0xFFFFFFF0); });
    row("wLength past the data entry", [&](Bytes& b) { putU16(b, f.versionInfo, 0xFFFF); });
    // The fixed part starts 40 bytes in, so this makes wLength 91, one byte short of its end.
    row("wLength ends inside VS_FIXEDFILEINFO", [&](Bytes& b) {
      putU16(b, f.versionInfo, static_cast<std::uint16_t>(f.fixedFileInfo - f.versionInfo + 51));
    });
    row("wValueLength too small", [&](Bytes& b) { putU16(b, f.versionInfo + 2, 51); });
    row("wValueLength zero", [&](Bytes& b) { putU16(b, f.versionInfo + 2, 0); });
    // This key is compared letter for letter, unlike the names of the strings, which are found in
    // other letter case too.
    row("key is not VS_VERSION_INFO", [&](Bytes& b) { b[f.versionInfo + 6] = 'v'; });
    // The key's NUL takes 2 bytes and is followed by 2 of padding, so it sits 4 before the fixed
    // part.
    row("key without its NUL", [&](Bytes& b) { b[f.fixedFileInfo - 4] = 'X'; });
    // One more than the real signature, 0xFEEF04BD.
    row("bad VS_FIXEDFILEINFO signature",
        [&](Bytes& b) { putU32(b, f.fixedFileInfo, 0xFEEF04BE); });
  }
}

// The image is read against the guard page, so a row passes only if the reader returns nothing and
// also stays inside the bytes.
void TestPeVersion::hostileImages() {
  QFETCH(QByteArray, image);
  QVERIFY(!readGuarded(asBytes(image)).has_value());
}

void TestPeVersion::readsVersionNames_data() {
  QTest::addColumn<QByteArray>("image");
  QTest::addColumn<Names>("expected");
  using Bytes = std::vector<std::uint8_t>;
  // The fixed version is the same in all these images, so the string tables alone make the
  // difference.
  const auto withTables = [](std::vector<StringTable> tables) {
    PeOptions options;
    options.fileVersion = makeVersion(1, 2, 3, 4);
    options.stringTables = std::move(tables);
    return buildPeImage(options);
  };
  // Applies the patch, if there is one, to a copy, with the offsets of that very image: the string
  // nodes lie elsewhere in each set of tables.
  const auto row = [](const char* name, const PeImage& image, Names expected,
                      std::function<void(Bytes&, const PeFields&)> patch = {}) {
    Bytes bytes = image.bytes;
    if (patch) patch(bytes, image.fields);
    QTest::newRow(name) << toQByteArray(bytes) << expected;
  };
  // OriginalFilename comes first, so firstString in the patches below is its node, and
  // ProductName's node follows.
  const PeImage bothNames =
      withTables({{.strings = {{"OriginalFilename", "Pelmora.exe"}, {"ProductName", "Pelmora"}}}});

  row("the usual fixture: ProductName only", versioned(false), named("", "Pelmora"));
  row("PE32+", versioned(true), named("", "Pelmora"));
  row("one language, both names", bothNames, named("Pelmora.exe", "Pelmora"));
  // The two names are picked independently: the first table's empty OriginalFilename is passed
  // over, while its ProductName stays. The last character lies beyond 16 bits and needs a
  // surrogate pair in UTF-16.
  row("two languages: the first non-empty of each",
      withTables({{.language = "080404B0",
                   .strings = {{"OriginalFilename", ""}, {"ProductName", "佩尔莫拉 𝄞"}}},
                  {.strings = {{"OriginalFilename", "Pelmora.exe"}, {"ProductName", "Pelmora"}}}}),
      named("Pelmora.exe", "佩尔莫拉 𝄞"));
  row("keys in other letter case",
      withTables({{.strings = {{"ORIGINALFILENAME", "Pelmora.exe"}, {"productname", "Pelmora"}}}}),
      named("Pelmora.exe", "Pelmora"));
  // One letter short and one too many, so a comparison of prefixes would be caught either way.
  // InternalName isn't used as a substitute.
  row("similar keys are other strings",
      withTables({{.strings = {{"OriginalFilenam", "a.exe"},
                               {"OriginalFilenameX", "b.exe"},
                               {"InternalName", "Pelmora"}}}}),
      named("", ""));
  row("no StringFileInfo", withTables({}), named("", ""));
  row("an empty table", withTables({{}}), named("", ""));
  row("names empty", withTables({{.strings = {{"OriginalFilename", ""}, {"ProductName", ""}}}}),
      named("", ""));
  // Nothing, as opposed to two empty names: there is no resource to read them from.
  row("no version resource", buildPeImage(PeOptions{}), std::nullopt);
  // What resource compilers write differently: wValueLength in bytes or units, with or without
  // the NUL, or none at all; the text runs to its NUL or the end of its node.
  row("wValueLength 0", bothNames, named("Pelmora.exe", "Pelmora"),
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString + 2, 0); });
  // The 6-byte header and the 16-letter key with its NUL take 40 bytes, and the text's 11 units
  // another 22. The node then ends at 62, just before the NUL; aligned to 4 that is 64, where the
  // next node starts as before, so ProductName is still found.
  row("value without its NUL", bothNames, named("Pelmora.exe", "Pelmora"),
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString, 40 + 2 * 11); });
  // As for Windows' own lookup, a node of length 0 ends its list.
  row("String of length 0 ends its table", bothNames, named("", ""),
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString, 0); });
  row("String longer than its table", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString, 0x4000); });
  // 20 bytes hold the header and 7 letters of the key.
  row("String shorter than its key", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString, 20); });
  // Less than the 6 bytes of the three length and type words.
  row("String shorter than its header", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { putU16(b, f.firstString, 4); });
  row("StringTable longer than StringFileInfo", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { putU16(b, f.stringTable, 0x4000); });
  row("StringFileInfo longer than VS_VERSIONINFO", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { putU16(b, f.stringFileInfo, 0x4000); });
  // The data ends 8 bytes into the first String while the nodes around it keep their old lengths,
  // so their claims now run past the end.
  row("data entry ends inside the string table", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) {
        putU32(b, f.dataEntry + 4, static_cast<std::uint32_t>(f.firstString - f.versionInfo + 8));
      });
  row("key is not VS_VERSION_INFO", bothNames, std::nullopt,
      [](Bytes& b, const PeFields& f) { b[f.versionInfo + 6] = 'v'; });
}

void TestPeVersion::readsVersionNames() {
  QFETCH(QByteArray, image);
  QFETCH(Names, expected);
  const GuardedBytes guarded(asBytes(image));
  const Names names = readVersionNames(guarded.bytes());
  // Once both sides agree on having a value, returning on an empty result also keeps the expected
  // one from being dereferenced empty.
  QCOMPARE(names.has_value(), expected.has_value());
  if (!names) return;
  QCOMPARE(QString::fromStdString(names->originalFilename),
           QString::fromStdString(expected->originalFilename));
  QCOMPARE(QString::fromStdString(names->productName),
           QString::fromStdString(expected->productName));
}

// Names{} means the names couldn't be read, `none` that they were read and are empty. On the
// installed side both let an unnamed program or Pelmora.exe in; on the offered side Names{} is
// refused.
void TestPeVersion::sameProgram_data() {
  QTest::addColumn<Names>("installed");
  QTest::addColumn<Names>("offered");
  QTest::addColumn<bool>("accepted");
  const Names none = named("", "");
  const Names pelmora = named("Pelmora.exe", "Pelmora");
  const Names updater = named("PelmoraUpdate.exe", "Pelmora");
  QTest::newRow("no names on either side") << none << none << true;
  QTest::newRow("nothing installed, offered unnamed") << Names{} << none << true;
  QTest::newRow("nothing installed, offered Pelmora.exe") << Names{} << pelmora << true;
  QTest::newRow("nothing installed, offered PELMORA.EXE")
      << Names{} << named("PELMORA.EXE", "") << true;
  QTest::newRow("nothing installed, offered the updater") << Names{} << updater << false;
  QTest::newRow("unnamed installed, offered the updater") << none << updater << false;
  // With nothing to compare it to, the product name doesn't count; the original file name would.
  QTest::newRow("unnamed installed, offered a ProductName only")
      << none << named("", "Anything") << true;
  QTest::newRow("same names") << pelmora << pelmora << true;
  QTest::newRow("same names, other letter case")
      << pelmora << named("PELMORA.exe", "pelMORA") << true;
  QTest::newRow("named installed, offered the updater") << pelmora << updater << false;
  QTest::newRow("named installed, offered another product")
      << pelmora << named("Pelmora.exe", "Other") << false;
  // Once the installed program has names, an offered one may not drop them.
  QTest::newRow("named installed, offered unnamed") << pelmora << none << false;
  // The product is the same, so it can't decide alone. With no file name installed, the offered
  // one is held against Pelmora.exe.
  QTest::newRow("ProductName installed, offered the updater of that product")
      << named("", "Pelmora") << updater << false;
  QTest::newRow("ProductName installed, offered Pelmora.exe of that product")
      << named("", "Pelmora") << pelmora << true;
  QTest::newRow("the maker's own file name kept")
      << named("pelmora-app.exe", "") << named("Pelmora-App.exe", "") << true;
  // An installed file name takes the place of that default, so even Pelmora.exe is then another
  // program.
  QTest::newRow("the maker's own file name, offered Pelmora.exe")
      << named("pelmora-app.exe", "") << pelmora << false;
  // Letter case is folded for ASCII letters alone.
  QTest::newRow("letters beyond ASCII compared as they are")
      << named("", "Ä") << named("", "ä") << false;
  QTest::newRow("offered names unreadable") << none << Names{} << false;
}

void TestPeVersion::sameProgram() {
  QFETCH(Names, installed);
  QFETCH(Names, offered);
  QFETCH(bool, accepted);
  // Qualified because the test slot has the same name and would hide the function.
  QCOMPARE(pelmora::sameProgram(installed, offered), accepted);
}

void TestPeVersion::layoutOfFixture_data() {
  QTest::addColumn<bool>("pe32plus");
  QTest::newRow("PE32") << false;
  QTest::newRow("PE32+") << true;
}

// The fields the Authenticode image hash relies on, against the writer's own offsets.
void TestPeVersion::layoutOfFixture() {
  QFETCH(bool, pe32plus);
  PeImage image = versioned(pe32plus);
  const PeFields& f = image.fields;
  auto layout = parsePe(image.bytes);
  QVERIFY(layout.has_value());
  QCOMPARE(layout->pe32plus, pe32plus);
  QCOMPARE(layout->sizeOfHeaders, 0x200u);
  QCOMPARE(layout->checksumOffset, f.checksum);
  QCOMPARE(layout->dataDirectoriesOffset, f.dataDirectories);
  QCOMPARE(layout->numberOfDirectories, 16u);
  QCOMPARE(layout->directories.size(), std::size_t{16});
  // The security directory has index 4, so its entry starts 32 bytes into the table.
  QCOMPARE(layout->securityEntryOffset(), std::optional<std::size_t>(f.dataDirectories + 4 * 8));
  QCOMPARE(layout->directories[kPeResourceDirectory].address, f.rsrcRva);
  QCOMPARE(layout->sections.size(), std::size_t{2});
  QCOMPARE(layout->sections[1].rawOffset, static_cast<std::uint32_t>(f.resourceRoot));
  QCOMPARE(layout->sections[1].virtualAddress, f.rsrcRva);

  // A count past 16 is capped at 16, the version still reads; with four directories there is
  // no security entry.
  putU32(image.bytes, f.numberOfRvaAndSizes, 0xFFFFFFFF);
  layout = parsePe(image.bytes);
  QVERIFY(layout.has_value());
  QCOMPARE(layout->numberOfDirectories, 16u);
  QCOMPARE(readGuarded(image.bytes), std::optional<std::string>("1.2.3.4"));
  putU32(image.bytes, f.numberOfRvaAndSizes, 4);
  layout = parsePe(image.bytes);
  QVERIFY(layout.has_value());
  // Indexes 0 to 3 are left, so the offset is reported as absent, not as a position inside
  // whatever follows the table.
  QVERIFY(!layout->securityEntryOffset().has_value());

  // Raw data past the end of the file is left to the caller to judge.
  putU32(image.bytes, f.numberOfRvaAndSizes, 16);
  putU32(image.bytes, f.rsrcSection + kSectionSizeOfRawData, 0x10000000);
  layout = parsePe(image.bytes);
  QVERIFY(layout.has_value());
  QCOMPARE(layout->sections[1].rawSize, 0x10000000u);
  // The 16 bytes asked for do lie in the file, but the section's raw data as a whole doesn't, and
  // that is enough to refuse.
  QVERIFY(!layout->rvaToOffset(f.rsrcRva, 16, image.bytes.size()).has_value());
}

void TestPeVersion::rvaToOffset_data() {
  QTest::addColumn<quint32>("rva");
  QTest::addColumn<quint32>("length");
  QTest::addColumn<quint64>("fileSize");
  QTest::addColumn<qint64>("expected");  // -1: nothing
  // One section: RVA 0x1000, VirtualSize 0x300, raw data 0x200 bytes at file offset 0x400.
  QTest::newRow("section start") << 0x1000u << 16u << quint64{0x600} << qint64{0x400};
  // 0x11FF is 0x1FF into the section, so the offset is 0x400 + 0x1FF = 0x5FF.
  QTest::newRow("last raw byte") << 0x11FFu << 1u << quint64{0x600} << qint64{0x5FF};
  QTest::newRow("whole raw data") << 0x1000u << 0x200u << quint64{0x600} << qint64{0x400};
  // 0x11F8 + 16 = 0x1208, 8 bytes past the end of the raw data at 0x1200. Part of a range is not
  // returned.
  QTest::newRow("crosses end of raw data") << 0x11F8u << 16u << quint64{0x600} << qint64{-1};
  // Inside VirtualSize, where the loader supplies zeros, but no byte of the file stands behind it.
  QTest::newRow("zero fill past raw data") << 0x1200u << 1u << quint64{0x600} << qint64{-1};
  // Even a length of 0 needs an address inside the section, and 0x1300 is the first one after it.
  QTest::newRow("past VirtualSize") << 0x1300u << 0u << quint64{0x600} << qint64{-1};
  QTest::newRow("before section") << 0xFFFu << 1u << quint64{0x600} << qint64{-1};
  // The file is one byte too short for the section, although the 16 bytes themselves are there.
  QTest::newRow("raw data past end of file") << 0x1000u << 16u << quint64{0x5FF} << qint64{-1};
  // In 32 bits 0x1000 + 0xFFFFFFFF is 0xFFF, which looks like an end before the section.
  QTest::newRow("length near 4 GiB") << 0x1000u << 0xFFFFFFFFu << quint64{0x600} << qint64{-1};
  QTest::newRow("RVA near 4 GiB") << 0xFFFFFFFFu << 16u << quint64{0x600} << qint64{-1};
}

void TestPeVersion::rvaToOffset() {
  QFETCH(quint32, rva);
  QFETCH(quint32, length);
  QFETCH(quint64, fileSize);
  QFETCH(qint64, expected);
  PeLayout layout;
  // In order: RVA, VirtualSize, raw data offset, raw data size. The layout is built by hand, so no
  // image or parser is involved.
  layout.sections.push_back({0x1000, 0x300, 0x400, 0x200});
  const auto offset = layout.rvaToOffset(rva, length, static_cast<std::size_t>(fileSize));
  if (expected < 0)
    QVERIFY(!offset.has_value());
  else
    QCOMPARE(offset, std::optional<std::size_t>(static_cast<std::size_t>(expected)));
}

// Whatever the cause, no resource, no file, an empty file or a folder, the text is "0" and not an
// error.
void TestPeVersion::installedVersionText_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("expected");
  QTest::newRow("PE32 with 3.0.0.0") << "pe32.exe"
                                     << "3.0.0.0";
  QTest::newRow("PE32+ with 10.0.65535.7") << "pe32plus.exe"
                                           << "10.0.65535.7";
  QTest::newRow("no resource section") << "plain.exe"
                                       << "0";
  QTest::newRow("missing file") << "missing.exe"
                                << "0";
  QTest::newRow("empty file") << "empty.exe"
                              << "0";
  QTest::newRow("folder") << "folder.exe"
                          << "0";
}

// The folder is filled anew for each row. missing.exe is the name that is deliberately not
// created.
void TestPeVersion::installedVersionText() {
  QFETCH(QString, name);
  QFETCH(QString, expected);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const std::filesystem::path root = dir.path().toStdString();
  QVERIFY(writeFile(root / "pe32.exe", versioned(false, makeVersion(3, 0, 0, 0)).bytes));
  QVERIFY(writeFile(root / "pe32plus.exe", versioned(true, makeVersion(10, 0, 65535, 7)).bytes));
  QVERIFY(writeFile(root / "plain.exe", buildPe(PeOptions{})));
  QVERIFY(writeFile(root / "empty.exe", ""));
  QVERIFY(QDir(dir.path()).mkdir("folder.exe"));
  QCOMPARE(QString::fromStdString(pelmora::installedVersionText(root / name.toStdString())),
           expected);
}

void TestPeVersion::releaseVersionCommand() {
  QVERIFY2(QFile::exists(releaseTool()), "build the pelmora-release target first");
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString first = dir.filePath("first.exe");
  const QString second = dir.filePath("second.exe");
  QVERIFY(writeFile(first.toStdString(), versioned(false, makeVersion(1, 2, 3, 4)).bytes));
  QVERIFY(writeFile(second.toStdString(), versioned(true, makeVersion(3, 0, 0, 0)).bytes));

  QProcess process;
  // Two bytes that start like a program but have no headers behind them.
  QVERIFY(writeFile(dir.filePath("none.exe").toStdString(), "MZ"));
  // The files aren't in version order, so the output shows that the order of the arguments is
  // kept. The missing file stands before the last one, so the tool must carry on after an error.
  process.start(releaseTool(), {"version", second, first, dir.filePath("missing.exe"),
                                dir.filePath("none.exe")});
  QVERIFY(process.waitForFinished(30000));
  // Comes before the exit code, which means nothing after a crash.
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  // A file without a version reads as the updater reads it; a missing one is an error.
  QCOMPARE(process.exitCode(), 1);
  // Three lines for four files: the missing one is reported on standard error alone.
  QCOMPARE(process.readAllStandardOutput(), QByteArray("3.0.0.0\n1.2.3.4\n0\n"));
  QVERIFY(process.readAllStandardError().contains("missing.exe: no such file"));
}

void TestPeVersion::releaseUsage_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("no command") << QStringList{};
  QTest::newRow("unknown command") << QStringList{"publish-all"};
  QTest::newRow("version without files") << QStringList{"version"};
}

void TestPeVersion::releaseUsage() {
  QFETCH(QStringList, arguments);
  QVERIFY2(QFile::exists(releaseTool()), "build the pelmora-release target first");
  QProcess process;
  process.start(releaseTool(), arguments);
  QVERIFY(process.waitForFinished(30000));
  // A wrong command line gives 2, distinct from the 1 for a file that couldn't be read.
  QCOMPARE(process.exitCode(), 2);
  // The leading line feed requires a line before the usage text, saying what was wrong.
  QVERIFY(process.readAllStandardError().contains("\nusage: pelmora-release"));
  // A caller reading versions from standard output must not find the usage text there.
  QVERIFY(process.readAllStandardOutput().isEmpty());
}

// No window is needed, but the application object is: applicationDirPath, used to find the release
// tool, depends on it.
QTEST_GUILESS_MAIN(TestPeVersion)
#include "tst_peversion.moc"
