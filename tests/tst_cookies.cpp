// The cookie jar: which stored cookies go with a request, and how new ones replace old ones.
#include <QtTest>

#include "net/cookies.h"

using pelmora::CookieJar;
using pelmora::CookieTime;
using namespace std::chrono;

namespace {

// 2024-03-01 12:00:00 UTC: the jar's "now" in every case.
const CookieTime kNow = sys_days{year{2024} / March / 1} + hours{12};

// The table holds QString, while the jar and the date parser are called with standard strings.
std::string str(const QString& s) { return s.toStdString(); }

}  // namespace

// Each test passes its own times to the jar instead of using the clock, so expiry comes out the
// same on any day.
class TestCookies : public QObject {
  Q_OBJECT

 private slots:
  void applies_data();
  void applies();
  void dates_data();
  void dates();
  void oldestDroppedWhenFull();
};

void TestCookies::applies_data() {
  // The headers are stored in list order, so a second entry shows what a later cookie does to an
  // earlier one.
  QTest::addColumn<QStringList>("setCookies");  // received from host "Updates.Example.com"
  QTest::addColumn<QString>("requestHost");
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("later");  // seconds after kNow that the request goes out
  QTest::addColumn<QString>("expected");

  const QString host = QStringLiteral("updates.example.com");
  const QString exe = QStringLiteral("/pelmora/pelmora.exe");
  // Without a Domain attribute the cookie belongs to the host that sent it. That host is stored in
  // mixed case and requested in lower case, so this row also depends on case being ignored.
  QTest::newRow("request host as domain")
      << QStringList{"a=1; Path=/"} << host << exe << 0 << "a=1";
  QTest::newRow("host letter case ignored")
      << QStringList{"a=1; Path=/"} << "UPDATES.example.COM" << exe << 0 << "a=1";
  QTest::newRow("domain occurs in host")
      << QStringList{"a=1; Domain=Example.COM; Path=/"} << host << exe << 0 << "a=1";
  QTest::newRow("domain not in host")
      << QStringList{"a=1; Domain=other.com; Path=/"} << host << exe << 0 << "";
  // The match runs one way: the cookie's domain has to occur in the request host, and
  // "updates.example.com" doesn't occur in "example.com".
  QTest::newRow("other host") << QStringList{"a=1; Path=/"} << "example.com" << exe << 0 << "";
  QTest::newRow("path is the directory")
      << QStringList{"a=1; Path=/pelmora/"} << host << exe << 0 << "a=1";
  // The cookie's path is compared with the request's directory, "/pelmora/", as a plain prefix:
  // "/pel" matches although it ends inside a folder name. The file's full path is longer than the
  // directory, so the next row gets nothing.
  QTest::newRow("path begins the directory")
      << QStringList{"a=1; Path=/pel"} << host << exe << 0 << "a=1";
  QTest::newRow("path of the file itself")
      << QStringList{"a=1; Path=/pelmora/pelmora.exe"} << host << exe << 0 << "";
  QTest::newRow("path elsewhere") << QStringList{"a=1; Path=/other/"} << host << exe << 0 << "";
  QTest::newRow("path letter case matters")
      << QStringList{"a=1; Path=/Pelmora/"} << host << exe << 0 << "";
  // No default path is worked out from the request: a cookie without a Path isn't sent at all.
  QTest::newRow("missing path never applies") << QStringList{"a=1"} << host << exe << 0 << "";
  QTest::newRow("empty path never applies") << QStringList{"a=1; Path="} << host << exe << 0 << "";
  QTest::newRow("empty value") << QStringList{"a=; Path=/"} << host << exe << 0 << "";
  QTest::newRow("secure") << QStringList{"a=1; Path=/; Secure"} << host << exe << 0 << "";
  QTest::newRow("attribute names ignore case")
      << QStringList{"a=1; pATH=/; sEcUrE"} << host << exe << 0 << "";
  QTest::newRow("no equals sign: ignored")
      << QStringList{"garbage; Path=/"} << host << exe << 0 << "";
  QTest::newRow("expires in the past")
      << QStringList{"a=1; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT"} << host << exe << 0
      << "";
  QTest::newRow("expires in the future")
      << QStringList{"a=1; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT"} << host << exe << 0
      << "a=1";
  QTest::newRow("unreadable expires: session cookie")
      << QStringList{"a=1; Path=/; Expires=soon"} << host << exe << 0 << "a=1";
  // The cookie ends at 12:01:00 and the request goes out at 12:00:00 plus 60 seconds, so the very
  // second of expiry already counts as expired. The Max-Age rows mark the same edge with 59 and
  // 60.
  QTest::newRow("expires runs out")
      << QStringList{"a=1; Path=/; Expires=Fri, 01 Mar 2024 12:01:00 GMT"} << host << exe << 60
      << "";
  QTest::newRow("max-age still running")
      << QStringList{"a=1; Path=/; Max-Age=60"} << host << exe << 59 << "a=1";
  QTest::newRow("max-age runs out")
      << QStringList{"a=1; Path=/; Max-Age=60"} << host << exe << 60 << "";
  QTest::newRow("max-age wins over expires")
      << QStringList{"a=1; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60"} << host
      << exe << 0 << "a=1";
  // A removal finds its cookie by name, domain and path; the value, here 2 against 1, plays no
  // part.
  QTest::newRow("max-age 0 removes")
      << QStringList{"a=1; Path=/", "a=2; Path=/; Max-Age=0"} << host << exe << 0 << "";
  QTest::newRow("negative max-age removes")
      << QStringList{"a=1; Path=/", "a=2; Path=/; Max-Age=-1"} << host << exe << 0 << "";
  QTest::newRow("past expires removes")
      << QStringList{"a=1; Path=/", "a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"} << host
      << exe << 0 << "";
  // The removal names "/pelmora/", the stored cookie "/", so they are different cookies and the
  // first stays.
  QTest::newRow("removal needs the same path")
      << QStringList{"a=1; Path=/", "a=1; Path=/pelmora/; Max-Age=0"} << host << exe << 0 << "a=1";
  QTest::newRow("same name, domain and path replaces")
      << QStringList{"a=1; Path=/", "a=2; Path=/"} << host << exe << 0 << "a=2";
  // An empty value isn't sent, but it still takes the place of the old one; otherwise "a=1" would
  // go out here.
  QTest::newRow("empty value replaces and hides")
      << QStringList{"a=1; Path=/", "a=; Path=/"} << host << exe << 0 << "";
  // Both paths begin "/pelmora/", so both cookies go out, in the order they were stored and not
  // with the longer path first.
  QTest::newRow("another path is another cookie")
      << QStringList{"a=1; Path=/", "a=2; Path=/pelmora"} << host << exe << 0 << "a=1; a=2";
  QTest::newRow("another domain is another cookie")
      << QStringList{"a=1; Path=/", "a=2; Path=/; Domain=example.com"} << host << exe << 0
      << "a=1; a=2";
  // The order is that of storing, not of names. The third cookie has no Path and is left out.
  QTest::newRow("several joined in order")
      << QStringList{"b=2; Path=/", "a=1; Path=/", "c=3"} << host << exe << 0 << "b=2; a=1";
  // The whole cookie is refused, not cut at the line break: a shortened "a=1" would show up in the
  // result.
  QTest::newRow("CR LF in value: ignored, no header injected")
      << QStringList{"a=1\r\nX-Injected: 1; Path=/"} << host << exe << 0 << "";
  QTest::newRow("bare LF in value: ignored")
      << QStringList{"a=1\nX: 1; Path=/"} << host << exe << 0 << "";
  QTest::newRow("DEL in name: ignored") << QStringList{"a\x7f=1; Path=/"} << host << exe << 0 << "";
  QTest::newRow("tab allowed") << QStringList{"a=1;\tPath=/"} << host << exe << 0 << "a=1";
  QTest::newRow("blanks around name and value")
      << QStringList{"  a = 1 ; Path = / "} << host << exe << 0 << "a=1";
}

void TestCookies::applies() {
  QFETCH(QStringList, setCookies);
  QFETCH(QString, requestHost);
  QFETCH(QString, path);
  QFETCH(int, later);
  QFETCH(QString, expected);
  // A new jar for each row keeps cookies of one case out of the next.
  CookieJar jar;
  for (const QString& setCookie : setCookies)
    jar.store(str(setCookie), "Updates.Example.com", kNow);
  // Everything is stored at kNow, so "later" is also the cookie's age: Max-Age=60 with 59 still
  // sends it.
  QCOMPARE(QString::fromStdString(jar.header(str(requestHost), str(path), kNow + seconds{later})),
           expected);
}

void TestCookies::dates_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<qlonglong>("expected");  // seconds since 1970, or -1 when unreadable
  // The first four rows spell this one moment in different formats.
  const qlonglong sunday = 784111777;       // 1994-11-06 08:49:37 UTC
  QTest::newRow("RFC 1123") << "Sun, 06 Nov 1994 08:49:37 GMT" << sunday;
  QTest::newRow("RFC 850") << "Sunday, 06-Nov-94 08:49:37 GMT" << sunday;
  QTest::newRow("asctime") << "Sun Nov  6 08:49:37 1994" << sunday;
  QTest::newRow("Netscape") << "Sun, 06-Nov-1994 08:49:37 GMT" << sunday;
  // Two-digit years split: 94 above is 1994, 69 is 2069. The ll suffix gives the cell the column's
  // type, qlonglong.
  QTest::newRow("two-digit year 69 is 2069") << "01 Jan 69 00:00:00" << 3124224000ll;
  QTest::newRow("no time") << "Sun, 06 Nov 1994" << -1ll;
  QTest::newRow("no month") << "Sun, 06 1994 08:49:37" << -1ll;
  QTest::newRow("day 32") << "32 Nov 1994 08:49:37" << -1ll;
  // Day 31 is within the range for a day but not in this month, so the date has to be checked as a
  // whole.
  QTest::newRow("31 February") << "31 Feb 1994 08:49:37" << -1ll;
  QTest::newRow("hour 24") << "06 Nov 1994 24:00:00" << -1ll;
  QTest::newRow("year before 1601") << "06 Nov 1600 08:49:37" << -1ll;
  QTest::newRow("empty") << "" << -1ll;
}

void TestCookies::dates() {
  QFETCH(QString, text);
  QFETCH(qlonglong, expected);
  const auto date = pelmora::parseCookieDate(str(text));
  // No row expects a moment before 1970, so a negative number can stand for "unreadable".
  QCOMPARE(date.has_value(), expected >= 0);
  if (date) QCOMPARE(qlonglong(date->time_since_epoch().count()), expected);
}

void TestCookies::oldestDroppedWhenFull() {
  CookieJar jar;
  // The loop runs through kMaxCookies itself and so stores one cookie too many, each under its own
  // name so that none replaces another. All carry the same time, so "oldest" means first stored:
  // c0 goes and c1 leads.
  for (std::size_t i = 0; i <= CookieJar::kMaxCookies; ++i)
    jar.store("c" + std::to_string(i) + "=v; Path=/", "h", kNow);
  QCOMPARE(jar.cookies().size(), CookieJar::kMaxCookies);
  QCOMPARE(jar.cookies().front().name, std::string("c1"));
  QCOMPARE(jar.cookies().back().name, "c" + std::to_string(CookieJar::kMaxCookies));
}

QTEST_GUILESS_MAIN(TestCookies)
#include "tst_cookies.moc"
