// The administrator's policy (run/policy.h): the file's lines, the version prefix, the update
// server, each value judged as the file or the registry stores it; the policy file as Linux
// reads it, trusted only when root alone can have written it; and the Group Policy templates,
// which must name the key and the values the program reads.
#include <QFile>
#include <QTest>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "files.h"
#include "run/policy.h"

using namespace pelmora;
using pelmora::testing::writeFile;
using Type = PolicyStore::Type;

// Runs the policy code as a series of Qt tests, most of them driven by tables. A function named
// with _data fills typed columns, and the function of the same name without it runs once per row
// and fetches the columns by name. Parsing of lines, prefixes and servers is checked first, then
// judgePolicy on stores built by hand, then readPolicyStore on real files whose content goes on to
// judgePolicy. The last test reads the template files as XML and compares them with the program's
// own constants. The class has no fields, so no test depends on another having run. The metatype
// declarations let std::string and the two PolicyStore enums travel through the table's columns.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(PolicyStore::Type)
Q_DECLARE_METATYPE(PolicyStore::State)

namespace {

// The values as "Name=value|Name=value", in the order found.
std::string valuesText(const std::vector<PolicyStore::Value>& values) {
  // The separator goes in front of a value only once something has been written, so two values
  // give "UpdatesEnabled=0|UpdateServer=m" and an empty list gives "". That empty text is what
  // rows without a usable value expect.
  std::string text;
  for (const auto& v : values) text += (text.empty() ? "" : "|") + v.name + "=" + v.text;
  return text;
}

// Each line gets its own line end, the last one too. An empty list therefore gives "", while one
// message gives "message\n", which is why the expected texts in the tables end in a line end.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

// Each private slot is a test or the data function of one. A column name or type changed in a data
// function must change in the matching QFETCH as well, because the two are matched only when the
// test runs.
class TestPolicy : public QObject {
  Q_OBJECT

 private slots:
  // The expected columns are flat texts in the form valuesText and joined produce, so a row checks
  // order and count along with content. The third column is empty where no line may be reported.
  void fileLines_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("values");
    QTest::addColumn<std::string>("ignored");  // the notes, one a line
    QTest::newRow("all three") << std::string(
                                      "UpdatesEnabled=1\nUpdateServer=mirror:8080\n"
                                      "TargetVersionPrefix=1.2.\n")
                               << std::string(
                                      "UpdatesEnabled=1|UpdateServer=mirror:8080|"
                                      "TargetVersionPrefix=1.2.")
                               << std::string();
    // Blanks around both key and value go, so "  UpdatesEnabled \t= 0 \r" yields "UpdatesEnabled"
    // and "0". A comment may be indented, and the last line counts although nothing ends it. If
    // the byte order mark stayed, the first line would no longer begin with '#' and would show up
    // among the ignored ones.
    QTest::newRow("blanks, CRLF, comments, blank lines, a BOM, no final line end")
        << std::string(
               "\xEF\xBB\xBF# written by hand\r\n\r\n   \t\r\n  UpdatesEnabled \t= 0 \r\n"
               "\t# UpdatesEnabled=1\r\nUpdateServer=https://m.corp")
        << std::string("UpdatesEnabled=0|UpdateServer=https://m.corp") << std::string();
    // The names are compared without regard to letter case, but what comes out is the known
    // spelling. Code that later looks a value up by name can then compare exactly.
    QTest::newRow("keys in any letter case take the program's spelling")
        << std::string("updatesenabled=0\nUPDATESERVER=m\n")
        << std::string("UpdatesEnabled=0|UpdateServer=m") << std::string();
    QTest::newRow("a second line for a key: the first counts")
        << std::string("UpdatesEnabled=0\nUpdatesEnabled=1\n") << std::string("UpdatesEnabled=0")
        << std::string("line 2: UpdatesEnabled again; its first line counts\n");
    // The line is split at its first '=', and '#' opens a comment only at the start of a line.
    // "TargetVersionPrefix = 1.2.#x=y" thus gives the value "1.2.#x=y".
    QTest::newRow("'=' and '#' inside the value are the value's")
        << std::string("TargetVersionPrefix = 1.2.#x=y\n")
        << std::string("TargetVersionPrefix=1.2.#x=y") << std::string();
    // Parsing doesn't weigh values: an empty one is passed on without a note. judgeWholeStore has
    // the same line and shows that the refusal comes from judgePolicy.
    QTest::newRow("an empty value is a value (judged later)")
        << std::string("UpdateServer=\n") << std::string("UpdateServer=") << std::string();
    QTest::newRow("no '=', an unknown key, an empty key")
        << std::string("UpdatesEnabled\nUpdateServers=x\n=1\nUpdatesEnabled=0\n")
        << std::string("UpdatesEnabled=0")
        << std::string(
               "line 1: no '=' in \"UpdatesEnabled\"\nline 2: unknown key \"UpdateServers\"\n"
               "line 3: unknown key \"\"\n");
    // Of the 100 letters 64 are shown, and the dots stand after the closing quote, so they can't
    // be taken for part of the key.
    QTest::newRow("a long unknown key is shown cut")
        << std::string(100, 'k') + "=1" << std::string()
        << "line 1: unknown key \"" + std::string(64, 'k') + "\"...\n";
    // The length is given because a std::string made from a plain literal would end at the NUL.
    // The 17 bytes are the 13 of "UpdateServer=" and the 4 of 'a', NUL, 'b' and 0x01.
    QTest::newRow("NUL and controls stay in the value")
        << std::string("UpdateServer=a\0b\x01\n", 17) << std::string("UpdateServer=a\0b\x01", 17)
        << std::string();
    QTest::newRow("empty file") << std::string() << std::string() << std::string();
  }
  // Whatever the text held, each value must come out as Type::Line. A file has no value types, and
  // judgePolicy uses this mark to skip the type check it makes for registry values.
  void fileLines() {
    QFETCH(std::string, text);
    QFETCH(std::string, values);
    QFETCH(std::string, ignored);
    const PolicyLines lines = parsePolicyFile(text);
    QCOMPARE(valuesText(lines.values), values);
    QCOMPARE(joined(lines.ignored), ignored);
    for (const auto& v : lines.values) QCOMPARE(v.type, Type::Line);
  }

  // Rows with valid set to false leave the version empty, since the test stops before it would be
  // parsed.
  void versionPrefix_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("1.2. takes 1.2.x.y") << "1.2."
                                        << "1.2.7.1" << true << true;
    QTest::newRow("1.2. takes 1.2 (1.2.0.0)") << "1.2."
                                              << "1.2" << true << true;
    // A text comparison without the dot would let "1.2" match "1.20". The parts are compared as
    // numbers, 2 against 20, so the version is turned down with or without the final dot.
    QTest::newRow("1.2. not 1.20.0.0: numbers, not text") << "1.2."
                                                          << "1.20.0.0" << true << false;
    QTest::newRow("1.2 without the dot: the same, not 1.20") << "1.2"
                                                             << "1.20.0.0" << true << false;
    QTest::newRow("1.2 takes 1.2.9") << "1.2"
                                     << "1.2.9" << true << true;
    QTest::newRow("1.2. not 1.3.0.0") << "1.2."
                                      << "1.3.0.0" << true << false;
    QTest::newRow("1.2. not 11.2.0.0") << "1.2."
                                       << "11.2.0.0" << true << false;
    QTest::newRow("1. takes 1.9") << "1."
                                  << "1.9" << true << true;
    QTest::newRow("leading zeros are the same number") << "01.002."
                                                       << "1.2.3" << true << true;
    QTest::newRow("four numbers: that version only") << "1.2.3.4"
                                                     << "1.2.3.4" << true << true;
    QTest::newRow("four numbers: no other") << "1.2.3.4"
                                            << "1.2.3.5" << true << false;
    QTest::newRow("1.2.3.0 takes 1.2.3 (missing parts are 0)") << "1.2.3.0"
                                                               << "1.2.3" << true << true;
    QTest::newRow("largest number") << "65535."
                                    << "65535.1" << true << true;
    // A final dot is accepted after one to three numbers, as in "1." or "1.2.", but not after
    // four, where no further number could follow.
    QTest::newRow("a dot after four numbers") << "1.2.3.4."
                                              << "" << false << false;
    QTest::newRow("five numbers") << "1.2.3.4.5"
                                  << "" << false << false;
    QTest::newRow("empty") << ""
                           << "" << false << false;
    QTest::newRow("a dot alone") << "."
                                 << "" << false << false;
    QTest::newRow("two dots at the end") << "1.2.."
                                         << "" << false << false;
    QTest::newRow("an empty number") << "1..2"
                                     << "" << false << false;
    QTest::newRow("leading dot") << ".1"
                                 << "" << false << false;
    QTest::newRow("a star") << "1.2.*"
                            << "" << false << false;
    QTest::newRow("a letter") << "1.2a"
                              << "" << false << false;
    QTest::newRow("past 65535") << "65536."
                                << "" << false << false;
    // The value would be just 1, well within range, so this row is about length: six digits are
    // refused even when the leading ones are zeros. "002" above shows that shorter padding is
    // fine.
    QTest::newRow("six digits") << "000001."
                                << "" << false << false;
    QTest::newRow("blank inside") << "1. 2"
                                  << "" << false << false;
    QTest::newRow("sign") << "+1."
                          << "" << false << false;
  }
  void versionPrefix() {
    QFETCH(QString, prefix);
    QFETCH(QString, version);
    QFETCH(bool, valid);
    QFETCH(bool, admitted);
    // An invalid prefix ends the test early because there is then no parsed value to look into.
    // For a valid one the text must come back as written, "01.002." included, since the log quotes
    // it.
    const auto parsed = parseVersionPrefix(prefix.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    if (!valid) return;
    QCOMPARE(parsed->text, prefix.toStdString());
    const auto offered = parseVersion(version.toStdString());
    // The offered version must parse before it is dereferenced in the next check; a mistyped
    // version in the table fails here instead.
    QVERIFY(offered);
    QCOMPARE(parsed->admits(*offered), admitted);
  }

  void updateServer_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("a name") << std::string("mirror.corp.example") << true;
    QTest::newRow("a name and a port") << std::string("mirror:8080") << true;
    QTest::newRow("IPv4") << std::string("10.0.0.5") << true;
    QTest::newRow("IPv6 in brackets with a port") << std::string("[fd00::5]:8080") << true;
    QTest::newRow("https://") << std::string("https://mirror.corp") << true;
    // The scheme is recognised in any letter case, and https is the only one accepted. A host
    // without a scheme is accepted too.
    QTest::newRow("HTTPS:// in capitals") << std::string("HTTPS://mirror:8443") << true;
    QTest::newRow("http:// is not how the host is written")
        << std::string("http://mirror") << false;
    QTest::newRow("another scheme") << std::string("ftp://mirror") << false;
    QTest::newRow("a trailing slash") << std::string("https://mirror/") << false;
    QTest::newRow("a path") << std::string("mirror/pelmora") << false;
    QTest::newRow("empty") << std::string() << false;
    QTest::newRow("https:// alone") << std::string("https://") << false;
    // This row and the next mark both ends of the port range: 0 and 65536 each lie one step
    // outside 1 to 65535.
    QTest::newRow("port 0") << std::string("mirror:0") << false;
    QTest::newRow("port too large") << std::string("mirror:65536") << false;
    QTest::newRow("empty port") << std::string("mirror:") << false;
    QTest::newRow("a blank inside") << std::string("mir ror") << false;
    QTest::newRow("user information") << std::string("user@mirror") << false;
    // Without brackets the colons of the address couldn't be told from the one that introduces a
    // port.
    QTest::newRow("bare IPv6") << std::string("fd00::5") << false;
    // The 11 bytes are "mirror", the NUL and "evil". Without the length the text would be just
    // "mirror", which is a valid host, and the row would test nothing of the kind.
    QTest::newRow("a NUL") << std::string("mirror\0evil", 11) << false;
    QTest::newRow("a name past 255 characters") << std::string(256, 'a') << false;
  }
  void updateServer() {
    QFETCH(std::string, text);
    QFETCH(bool, ok);
    QCOMPARE(isUpdateServer(text), ok);
  }

  // Each value as the file or the registry stores it: what is in force, and what the log says.
  void judge_data() {
    // Type and text are separate columns because the same text can be accepted under one type and
    // refused under another: "0" turns updating off as a DWORD or a file line, but not as REG_SZ.
    QTest::addColumn<std::string>("name");
    QTest::addColumn<PolicyStore::Type>("type");
    QTest::addColumn<std::string>("text");
    QTest::addColumn<QString>("inForce");  // "off", "server X", "prefix X", or "" for nothing
    QTest::addColumn<std::string>("log");
    const std::string at = "policy HKLM\\SOFTWARE\\Policies\\Pelmora\\Update: ";
    // Puts the common prefix in front of the message, so a row states only what follows the
    // store's location. The inForce text must be in the form judge builds, and is empty when the
    // value is refused or changes nothing.
    auto row = [&](const char* title, const char* name, Type type, std::string text,
                   QString inForce, std::string log) {
      QTest::newRow(title) << std::string(name) << type << text << inForce << at + log;
    };
    row("UpdatesEnabled 0 as a DWORD: off", "UpdatesEnabled", Type::Dword, "0", "off",
        "UpdatesEnabled=0: updating is turned off");
    row("UpdatesEnabled 1 as a DWORD: on", "UpdatesEnabled", Type::Dword, "1", "",
        "UpdatesEnabled=1: updating is on");
    row("UpdatesEnabled 0 from the file", "UpdatesEnabled", Type::Line, "0", "off",
        "UpdatesEnabled=0: updating is turned off");
    row("UpdatesEnabled 2: ignored, updating stays on", "UpdatesEnabled", Type::Dword, "2", "",
        "UpdatesEnabled=\"2\" ignored: it must be 0 (off) or 1 (on)");
    row("UpdatesEnabled 'no' from the file: ignored", "UpdatesEnabled", Type::Line, "no", "",
        "UpdatesEnabled=\"no\" ignored: it must be 0 (off) or 1 (on)");
    row("UpdatesEnabled as REG_SZ: ignored", "UpdatesEnabled", Type::String, "0", "",
        "UpdatesEnabled ignored: it is REG_SZ, where it must be REG_DWORD");
    row("UpdateServer as a DWORD: ignored", "UpdateServer", Type::Dword, "7", "",
        "UpdateServer ignored: it is REG_DWORD, where it must be REG_SZ");
    // For Type::Other the text holds the name of the registry type instead of the data, and that
    // name is what the message quotes.
    row("UpdateServer as REG_EXPAND_SZ: ignored", "UpdateServer", Type::Other, "REG_EXPAND_SZ", "",
        "UpdateServer ignored: it is REG_EXPAND_SZ, where it must be REG_SZ");
    row("UpdateServer: the mirror", "UpdateServer", Type::String, "mirror.corp:8080",
        "server mirror.corp:8080",
        "UpdateServer=mirror.corp:8080: every request goes to this server");
    row("UpdateServer that doesn't parse: the built-in server stays", "UpdateServer", Type::String,
        "http://mirror.corp/", "",
        "UpdateServer=\"http://mirror.corp/\" ignored: it is not host[:port] or "
        "https://host[:port]; the built-in server stays");
    row("TargetVersionPrefix 1.2.", "TargetVersionPrefix", Type::String, "1.2.", "prefix 1.2.",
        "TargetVersionPrefix=1.2.: only versions 1.2.* count as newer");
    // Four numbers name one exact version, so the message is in the singular and has no star,
    // unlike the row for "1.2." above.
    row("TargetVersionPrefix of four numbers", "TargetVersionPrefix", Type::Line, "1.2.3.4",
        "prefix 1.2.3.4", "TargetVersionPrefix=1.2.3.4: only version 1.2.3.4 counts as newer");
    row("TargetVersionPrefix that isn't one", "TargetVersionPrefix", Type::String, "1.2.x", "",
        "TargetVersionPrefix=\"1.2.x\" ignored: it is not one to four version numbers (such as "
        "1.2.)");
  }
  void judge() {
    QFETCH(std::string, name);
    QFETCH(PolicyStore::Type, type);
    QFETCH(std::string, text);
    QFETCH(QString, inForce);
    QFETCH(std::string, log);
    PolicyStore store;
    store.where = "HKLM\\SOFTWARE\\Policies\\Pelmora\\Update";
    store.state = PolicyStore::State::Read;
    // With one value per store at most one part of the policy can be set, so the three ifs below
    // can't overwrite each other's result. Rows with several values would need another way to
    // describe what was found.
    store.values = {{.name = name, .type = type, .text = text}};
    const Policy policy = judgePolicy(store);
    QString found;
    if (policy.updatesOff) found = "off";
    if (policy.server) found = "server " + QString::fromStdString(*policy.server);
    if (policy.prefix) found = "prefix " + QString::fromStdString(policy.prefix->text);
    QCOMPARE(found, inForce);
    // Comparing the joined log with one line and its line end also proves that nothing else was
    // logged.
    QCOMPARE(joined(policy.log), log + "\n");
  }

  // Covers what depends on the store's state rather than on a single value. One store is changed
  // step by step, and each call to judgePolicy returns a fresh result, so nothing carries over
  // from the call before.
  void judgeWholeStore() {
    PolicyStore store;
    store.where = "/etc/pelmora/update-policy";
    QVERIFY(judgePolicy(store).log.empty());  // absent: nothing in force, nothing to say
    // A refused store puts nothing in force and logs a single line, made of the location and the
    // reason in why.
    store.state = PolicyStore::State::Refused;
    store.why = "it is owned by uid 1000, not by root";
    Policy policy = judgePolicy(store);
    QCOMPARE(joined(policy.log),
             std::string("policy /etc/pelmora/update-policy: ignored whole: it is owned by uid "
                         "1000, not by root\n"));
    QVERIFY(!policy.updatesOff);
    store.state = PolicyStore::State::Read;
    // With isFile set, judgePolicy takes its values from the text in file; the values list stays
    // empty here.
    store.isFile = true;
    // The empty server is refused with a message, yet the prefix on the next line still takes
    // effect: values are judged one by one, and the log keeps the order of the lines.
    store.file = "# nothing yet\nUpdateServer=\nTargetVersionPrefix=2.\n";
    policy = judgePolicy(store);
    QVERIFY(!policy.server);
    QVERIFY(policy.prefix);
    QCOMPARE(joined(policy.log),
             std::string("policy /etc/pelmora/update-policy: UpdateServer=\"\" ignored: it is not "
                         "host[:port] or https://host[:port]; the built-in server stays\n"
                         "policy /etc/pelmora/update-policy: TargetVersionPrefix=2.: only "
                         "versions 2.* count as newer\n"));
    // A file that was read but sets nothing gets a log line, while an absent one stays silent. An
    // administrator can thus tell that the file was found.
    store.file = "\n# all commented out\n";
    QCOMPARE(joined(judgePolicy(store).log),
             std::string("policy /etc/pelmora/update-policy: sets no value\n"));
  }

  // The file is trusted only as root alone can have written it: the checks are on what was
  // opened, and a link is never followed.
  void policyFile_data() {
    // The kind is a short code that policyFile turns into something on disk. The why column is
    // looked for as a part of the reason, so an empty one asks nothing of it.
    QTest::addColumn<QString>("kind");  // how the file is made
    QTest::addColumn<PolicyStore::State>("state");
    QTest::addColumn<QString>("why");
    using S = PolicyStore::State;
    QTest::newRow("root's, 0644: read") << "root 0644" << S::Read << "";
    QTest::newRow("root's, 0600: read") << "root 0600" << S::Read << "";
    QTest::newRow("root's, group may write")
        << "root 0664" << S::Refused << "its group or others may write it (mode 0664)";
    QTest::newRow("root's, others may write")
        << "root 0646" << S::Refused << "its group or others may write it (mode 0646)";
    // Only the end of the reason is given, because the uid in it belongs to the user "nobody" and
    // differs between systems.
    QTest::newRow("another user's") << "nobody 0644" << S::Refused << "not by root";
    QTest::newRow("a link to root's good file") << "link" << S::Refused << "it is a symbolic link";
    // Opening a FIFO for reading normally blocks until something opens it for writing. Nobody does
    // so here, so a reader that waited would hang the test.
    QTest::newRow("a FIFO: refused, never waited on")
        << "fifo" << S::Refused << "it is not a regular file";
    QTest::newRow("a folder") << "folder" << S::Refused << "it is not a regular file";
    QTest::newRow("larger than the limit")
        << "large" << S::Refused << "it is larger than 65536 bytes";
    QTest::newRow("at the limit: read") << "limit" << S::Read << "";
    QTest::newRow("absent") << "absent" << S::Absent << "";
    // Here a part of the path is a plain file, and the system reports a different error than for a
    // missing name. Both must count as absent, not as refused.
    QTest::newRow("under a file, not a folder") << "notdir" << S::Absent << "";
  }
  void policyFile() {
    QFETCH(QString, kind);
    QFETCH(PolicyStore::State, state);
    QFETCH(QString, why);
    // Only root can make a file of root's or give one away; the rows need both.
    if (::geteuid() != 0) QSKIP("needs root, to make files of root's and of another user's");
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    std::filesystem::path file = folder / "update-policy";
    const std::string text = "UpdatesEnabled=0\n";
    // The mode is set by chmod after writing, so the umask can't change what a row asks for. A
    // check that fails in here returns only from the lambda; the test is still marked as failed,
    // but the function goes on.
    const auto make = [&](const std::filesystem::path& path, const std::string& bytes,
                          mode_t mode) {
      QVERIFY(writeFile(path, bytes));
      QCOMPARE(::chown(path.c_str(), 0, 0), 0);
      QCOMPARE(::chmod(path.c_str(), mode), 0);
    };
    if (kind.startsWith("root ")) {
      // The mode follows the five characters of "root " and is read as octal: "root 0664" gives
      // 0664, with the group's write bit set.
      make(file, text, static_cast<mode_t>(kind.mid(5).toUInt(nullptr, 8)));
    } else if (kind == "nobody 0644") {
      make(file, text, 0644);
      // The uid is looked up by name, and the row is skipped where no such user exists. The mode
      // stays 0644, so the owner is the only thing wrong with the file.
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr) QSKIP("no user nobody");
      QCOMPARE(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    } else if (kind == "link") {
      // The link's target would pass every check by itself, so the refusal can come only from the
      // link.
      make(folder / "good", text, 0644);
      std::filesystem::create_symlink(folder / "good", file);
    } else if (kind == "fifo") {
      QCOMPARE(::mkfifo(file.c_str(), 0644), 0);
    } else if (kind == "folder") {
      std::filesystem::create_directory(file);
    } else if (kind == "large" || kind == "limit") {
      // Fills the file up to exactly kMaxPolicyBytes. The setting takes 17 bytes and ends its
      // line, so the run of '#' after it is one long comment and the "limit" file still turns
      // updating off. "large" has a single byte more.
      std::string big = text + std::string(kMaxPolicyBytes - text.size(), '#');
      if (kind == "large") big += '#';
      make(file, big, 0644);
    } else if (kind == "notdir") {
      // For "absent" no branch applies and nothing is made, so the path simply doesn't exist. Here
      // the path is moved below a regular file instead.
      make(folder / "plain", text, 0644);
      file = folder / "plain" / "update-policy";
    }
    const PolicyStore store = readPolicyStore(file.string(), policy::kNames);
    QCOMPARE(store.where, file.string());
    QCOMPARE(store.state, state);
    // On failure the full reason is printed, since the table holds only a part of it.
    QVERIFY2(QString::fromStdString(store.why).contains(why), store.why.c_str());
    if (state == PolicyStore::State::Read) {
      QVERIFY(store.isFile);
      // Carries the content through to a decision: being readable isn't enough, the line
      // "UpdatesEnabled=0" must arrive and take effect.
      QVERIFY(judgePolicy(store).updatesOff);
    }
  }

  // The templates an administrator loads into Group Policy set exactly the values the program
  // reads, under its key; and every text they refer to is there in each language.
  void templatesNameTheProgramsValues() {
    // The folder comes from a macro that the build must define.
    const QString folder = QStringLiteral(PELMORA_POLICY_TEMPLATES);
    QFile admx(folder + "/Pelmora.admx");
    QVERIFY(admx.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&admx);
    std::set<std::string> valueNames;
    std::set<QString> strings, presentations;
    int policies = 0;
    QString root;
    // Goes through the template once and collects what it refers to. Only start elements matter,
    // since what is compared here stands in attributes.
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      const auto attributes = xml.attributes();
      if (root.isEmpty()) root = xml.name().toString();
      for (const auto& attribute : attributes) {
        const QString value = attribute.value().toString();
        // Cuts the name out of a reference: the 9 characters of "$(string." and the closing
        // bracket go, so "$(string.Name)" leaves "Name". The next line does the same with the 15
        // characters of "$(presentation.".
        if (value.startsWith("$(string.")) strings.insert(value.mid(9).chopped(1));
        if (value.startsWith("$(presentation.")) presentations.insert(value.mid(15).chopped(1));
      }
      if (xml.name() == u"policy") {
        ++policies;
        // Machine policies are written under HKLM, the hive named in judge's expected messages; a
        // user policy would go under HKCU.
        QCOMPARE(attributes.value("class").toString(), QStringLiteral("Machine"));
        QCOMPARE(attributes.value("key").toString().toStdString(),
                 std::string(policy::kRegistryKey));
      }
      if (attributes.hasAttribute("valueName")) {
        // A text element may leave out its key, because it then takes the key of the policy around
        // it. Anything else that names a value must state the key itself.
        QVERIFY(attributes.hasAttribute("key") || xml.name() == u"text");
        valueNames.insert(attributes.value("valueName").toString().toStdString());
      }
    }
    // The loop also ends when the XML is broken, so this comes before the counts: a template cut
    // short should be reported as such and not as a missing value.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(root, QStringLiteral("policyDefinitions"));
    QCOMPARE(policies, 3);
    // Equality works both ways: a value the program knows but the template lacks fails, and so
    // does one that only the template has. A set hides repeats, which is why the policies are
    // counted separately.
    QCOMPARE(valueNames,
             std::set<std::string>(std::begin(policy::kNames), std::end(policy::kNames)));

    // A further language has to be added to this list to be checked. The sets are made anew for
    // each one, so a text present in one language can't stand in for its absence in another.
    for (const char* language : {"en-US", "zh-CN"}) {
      QFile adml(folder + "/" + language + "/Pelmora.adml");
      QVERIFY2(adml.open(QIODevice::ReadOnly), language);
      QXmlStreamReader resources(&adml);
      std::set<QString> haveStrings, havePresentations;
      while (!resources.atEnd()) {
        if (resources.readNext() != QXmlStreamReader::StartElement) continue;
        const QString id = resources.attributes().value("id").toString();
        if (resources.name() == u"string") haveStrings.insert(id);
        if (resources.name() == u"presentation") havePresentations.insert(id);
      }
      QVERIFY2(!resources.hasError(), qPrintable(resources.errorString()));
      // Checks one direction only: a text that the template uses must exist, but one that nothing
      // refers to is not reported. A failure names the language and the id.
      for (const QString& id : strings)
        QVERIFY2(haveStrings.count(id), qPrintable(language + (": " + id)));
      for (const QString& id : presentations)
        QVERIFY2(havePresentations.count(id), qPrintable(language + (": " + id)));
    }
  }
};

// Supplies main with a core application and no GUI, so the tests run without a display. The class
// is declared in a source file, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(TestPolicy)
#include "tst_policy.moc"
