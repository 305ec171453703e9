// Windows' proxy list and bypass list, as the Internet settings and auto-config scripts write
// them: which proxy a request takes, and which hosts go direct.
#include <QtTest>

#include "net/proxylist.h"

using pelmora::net::bypassesProxy;
using pelmora::net::parseRequestUrl;
using pelmora::net::proxyFromList;
using pelmora::net::scriptAddressForLog;

class TestProxyList : public QObject {
  Q_OBJECT

 private slots:
  void proxyFor_data();
  void proxyFor();
  void bypass_data();
  void bypass();
  void scriptAddressKeepsNoSecret_data();
  void scriptAddressKeepsNoSecret();
};

void TestProxyList::proxyFor_data() {
  QTest::addColumn<QString>("list");
  QTest::addColumn<QString>("scheme");
  QTest::addColumn<QString>("expected");  // "host:port", or "" for direct

  QTest::newRow("one proxy for all") << "proxy.corp:3128"
                                     << "https"
                                     << "proxy.corp:3128";
  QTest::newRow("no port: 80") << "proxy.corp"
                               << "http"
                               << "proxy.corp:80";
  QTest::newRow("per scheme, http") << "http=h1:8080;https=h2:8443"
                                    << "http"
                                    << "h1:8080";
  QTest::newRow("per scheme, https, letter case") << "HTTP=h1:8080; HTTPS=h2:8443"
                                                  << "https"
                                                  << "h2:8443";
  QTest::newRow("per scheme, none for ours: direct") << "ftp=f:21;socks=s:1080"
                                                     << "https"
                                                     << "";
  QTest::newRow("the scheme's own entry before one for all") << "all:1;https=own:2"
                                                             << "https"
                                                             << "own:2";
  QTest::newRow("for all when ours is missing") << "ftp=f:21 all:1"
                                                << "http"
                                                << "all:1";
  QTest::newRow("the first of several") << "a:1;b:2"
                                        << "http"
                                        << "a:1";
  QTest::newRow("URL form with a slash") << "http://proxy:3128/"
                                         << "http"
                                         << "proxy:3128";
  QTest::newRow("auto-config's answer form") << " p1:8080 ; p2:8080 "
                                             << "http"
                                             << "p1:8080";
  QTest::newRow("IPv6 in brackets") << "[fd00::1]:3128"
                                    << "http"
                                    << "fd00::1:3128";
  QTest::newRow("unreadable entries skipped") << "bad:99999;user@h:1;:80;h:0;[::1;good:8"
                                              << "http"
                                              << "good:8";
  QTest::newRow("empty") << ""
                         << "http"
                         << "";
  QTest::newRow("separators only") << " ;; \t;"
                                   << "http"
                                   << "";
  QTest::newRow("port not a number") << "h:80x"
                                     << "http"
                                     << "";
}

void TestProxyList::proxyFor() {
  QFETCH(QString, list);
  QFETCH(QString, scheme);
  QFETCH(QString, expected);
  const auto proxy = proxyFromList(list.toStdString(), scheme.toStdString());
  const QString got =
      proxy ? QString::fromStdString(proxy->host + ':' + std::to_string(proxy->port)) : QString();
  QCOMPARE(got, expected);
  if (proxy) QVERIFY(proxy->user.empty() && proxy->password.empty());
}

void TestProxyList::bypass_data() {
  QTest::addColumn<QString>("bypass");
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("bypassed");

  const QString url = QStringLiteral("https://updates.example.com/pelmora/");
  QTest::newRow("nothing listed") << "" << url << false;
  QTest::newRow("the host itself, letter case") << "UPDATES.Example.com" << url << true;
  QTest::newRow("another host") << "example.com" << url << false;
  QTest::newRow("wildcard domain") << "*.example.com" << url << true;
  QTest::newRow("wildcard in the middle") << "upd*.com" << url << true;
  QTest::newRow("wildcard needing a backtrack") << "*e*e*e*.com" << url << true;
  QTest::newRow("wildcard that doesn't fit") << "*.example.org" << url << false;
  QTest::newRow("among others") << "10.*; intranet ;*.example.com" << url << true;
  QTest::newRow("address range") << "127.*"
                                 << "http://127.0.0.1:8080/" << true;
  QTest::newRow("host with the URL's port") << "127.0.0.1:8080"
                                            << "http://127.0.0.1:8080/" << true;
  QTest::newRow("host with another port") << "127.0.0.1:80"
                                          << "http://127.0.0.1:8080/" << false;
  QTest::newRow("the scheme's default port") << "*:443" << url << true;
  QTest::newRow("<local>: a name without a dot") << "<local>"
                                                 << "http://intranet/x" << true;
  QTest::newRow("<local>: not a dotted name") << "<local>" << url << false;
  QTest::newRow("<local>: not an IPv6 address") << "<local>"
                                                << "http://[::1]:80/" << false;
  QTest::newRow("an entry for this scheme") << "https://*.example.com" << url << true;
  QTest::newRow("an entry for another scheme") << "http://*.example.com" << url << false;
  QTest::newRow("IPv6 in brackets") << "[::1]"
                                    << "http://[::1]:80/" << true;
  QTest::newRow("a star for every host") << "*" << url << true;
}

void TestProxyList::bypass() {
  QFETCH(QString, bypass);
  QFETCH(QString, url);
  QFETCH(bool, bypassed);
  const std::string u = url.toStdString();
  const auto target = parseRequestUrl(u);
  QVERIFY(target);
  QCOMPARE(bypassesProxy(bypass.toStdString(), *target), bypassed);
}

// Only the scheme, host and port are shown. A password may hold '/', '?', '#' or '@' unencoded,
// and a reader can't tell where such an authority ends: with an '@' past the first of those,
// the host is not shown at all.
void TestProxyList::scriptAddressKeepsNoSecret_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("shown");
  const QString hidden = QStringLiteral("http://(address not shown)");
  QTest::newRow("plain") << "http://wpad.corp/proxy.pac"
                         << "http://wpad.corp";
  QTest::newRow("credentials") << "http://svc:s3cret@wpad.corp:8080/proxy.pac"
                               << "http://wpad.corp:8080";
  QTest::newRow("a user without a password") << "http://svc@wpad.corp/proxy.pac"
                                             << "http://wpad.corp";
  QTest::newRow("a token in the query") << "https://pac.corp/p.pac?token=s3cret#x"
                                        << "https://pac.corp";
  QTest::newRow("IPv6 address and port") << "http://svc:s3cret@[fd00::1]:8080/p.pac"
                                         << "http://[fd00::1]:8080";
  QTest::newRow("a password holding @") << "http://bob:s3@cret@pac.corp:8080/p.pac"
                                        << "http://pac.corp:8080";
  QTest::newRow("a password holding ?") << "http://bob:s3?cret@pac.corp/p.pac" << hidden;
  QTest::newRow("a password holding /") << "http://bob:s3/cret@pac.corp/p.pac" << hidden;
  QTest::newRow("a password holding #") << "http://bob:s3#cret@pac.corp/p.pac" << hidden;
  QTest::newRow("a password holding \\") << "http://bob:s3\\cret@pac.corp/p.pac" << hidden;
  QTest::newRow("a password holding / and @") << "http://bob:s3/c@ret@pac.corp/p.pac" << hidden;
  // Either an @ in the path or a password with a '/': the same text.
  QTest::newRow("an @ in the path") << "http://pac.corp/a@b.pac" << hidden;
  QTest::newRow("an @ in the query") << "http://pac.corp/p.pac?user=a@b" << hidden;
  QTest::newRow("a port that is no number: a password without its @")
      << "http://bob:s3cret/p.pac" << hidden;
  QTest::newRow("a stray character in the host") << "http://bob;s3cret/p.pac" << hidden;
  QTest::newRow("no scheme") << "bob:s3cret@pac.corp/p.pac"
                             << "(address not shown)";
  QTest::newRow("not a scheme") << "b/ob:s3://cret@pac.corp/p.pac"
                                << "(address not shown)";
  QTest::newRow("a file: no host") << "file:///C:/proxy.pac"
                                   << "file://(address not shown)";
}

void TestProxyList::scriptAddressKeepsNoSecret() {
  QFETCH(QString, url);
  QFETCH(QString, shown);
  QCOMPARE(QString::fromStdString(scriptAddressForLog(url.toStdString())), shown);
}

QTEST_GUILESS_MAIN(TestProxyList)
#include "tst_proxylist.moc"
