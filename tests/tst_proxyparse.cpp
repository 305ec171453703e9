// Choosing a proxy from text: the proxy URL, the bypass list and which environment variable
// wins, each against a table of what curl does with the same values (and where we differ on
// purpose, the row says so).
#include <QTest>

#include <map>
#include <optional>
#include <string>

#include "net/proxyparse.h"

using namespace pelmora::net;

using Env = std::map<std::string, std::string>;
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Env)

class TestProxyParse : public QObject {
  Q_OBJECT

 private slots:
  void proxyUrl_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<std::string>("user");
    QTest::addColumn<std::string>("password");

    auto row = [](const char* name, std::string text, bool ok, std::string host = "", int port = 0,
                  std::string user = "", std::string password = "") {
      QTest::newRow(name) << text << ok << host << port << user << password;
    };
    row("scheme and port", "http://proxy.corp:3128", true, "proxy.corp", 3128);
    row("no scheme is http", "proxy.corp:8080", true, "proxy.corp", 8080);
    row("no port: curl's 1080", "http://proxy.corp", true, "proxy.corp", 1080);
    row("scheme's letter case", "HTTP://proxy.corp:1/", true, "proxy.corp", 1);
    row("path ignored", "http://proxy.corp:3128/some/path?q", true, "proxy.corp", 3128);
    row("blanks around", "  http://p:1  ", true, "p", 1);
    row("user and password", "http://alice:s3cret@p:3128", true, "p", 3128, "alice", "s3cret");
    row("user only", "http://alice@p:3128", true, "p", 3128, "alice", "");
    row("percent-decoded credentials", "http://d%5Calice:p%40ss%3Aw%25rd@p:1", true, "p", 1,
        "d\\alice", "p@ss:w%rd");
    row("'@' in the password unescaped: the last '@' ends it", "http://a:b@c@p:1", true, "p", 1,
        "a", "b@c");
    row("colons in the password", "http://a:b:c@p:1", true, "p", 1, "a", "b:c");
    row("IPv6 in brackets", "http://[::1]:3128", true, "::1", 3128);
    row("IPv6 without port", "http://[2001:db8::2]", true, "2001:db8::2", 1080);
    row("IPv4", "10.0.0.1:3128", true, "10.0.0.1", 3128);
    row("https proxy: not spoken", "https://p:3128", false);
    row("socks: not spoken", "socks5://p:1080", false);
    row("bad escape", "http://a%zz:b@p:1", false);
    row("escape cut short", "http://a:b%4@p:1", false);
    row("port 0", "http://p:0", false);
    row("port too large", "http://p:65536", false);
    row("port not a number", "http://p:31x", false);
    row("empty port", "http://p:", false);
    row("no host", "http://:3128", false);
    row("no host after credentials", "http://a:b@:3128", false);
    row("empty", "", false);
    row("bare IPv6 is ambiguous", "::1:3128", false);
    row("brackets not closed", "http://[::1:3128", false);
    row("brackets around a name", "http://[proxy]:1", false);
    row("blank inside the host", "http://pro xy:1", false);
  }
  void proxyUrl() {
    QFETCH(std::string, text);
    QFETCH(bool, ok);
    const auto proxy = parseProxyUrl(text);
    QCOMPARE(proxy.has_value(), ok);
    if (!ok) return;
    QTEST(proxy->host, "host");
    QTEST(int{proxy->port}, "port");
    QTEST(proxy->user, "user");
    QTEST(proxy->password, "password");
  }

  void bypass_data() {
    QTest::addColumn<std::string>("list");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("bypass");

    auto row = [](const char* name, std::string list, std::string host, int port, bool bypass) {
      QTest::newRow(name) << list << host << port << bypass;
    };
    row("empty list", "", "example.com", 80, false);
    row("star", "*", "example.com", 80, true);
    row("star among others", "a.example, *", "example.com", 80, true);
    row("the name itself", "example.com", "example.com", 80, true);
    row("a name under it", "example.com", "www.example.com", 80, true);
    row("leading dot: under it", ".example.com", "www.example.com", 80, true);
    row("leading dot: the name itself", ".example.com", "example.com", 80, true);
    row("star-dot as a leading dot", "*.example.com", "www.example.com", 80, true);
    row("not a suffix at a label", "example.com", "notexample.com", 80, false);
    row("a longer entry", "www.example.com", "example.com", 80, false);
    row("letter case", "EXAMPLE.com", "www.Example.COM", 80, true);
    row("final dots", "example.com.", "www.example.com", 80, true);
    row("final dot on the host", "example.com", "example.com.", 80, true);
    row("commas and blanks", " a.test ,\tb.test,,example.com ", "example.com", 80, true);
    row("blank-separated", "a.test example.com", "example.com", 80, true);
    row("no match in a list", "a.test,b.test", "example.com", 80, false);
    row("entry port matches", "example.com:8080", "example.com", 8080, true);
    row("entry port differs", "example.com:8080", "example.com", 80, false);
    row("IPv4 exact", "10.1.2.3", "10.1.2.3", 80, true);
    row("IPv4 differs", "10.1.2.3", "10.1.2.4", 80, false);
    row("IPv4 range", "192.168.0.0/16", "192.168.44.1", 80, true);
    row("IPv4 out of range", "192.168.0.0/16", "192.169.0.1", 80, false);
    row("IPv4 odd prefix", "10.0.0.0/9", "10.127.255.255", 80, true);
    row("IPv4 odd prefix, outside", "10.0.0.0/9", "10.128.0.0", 80, false);
    row("IPv4 /0", "0.0.0.0/0", "203.0.113.9", 80, true);
    row("IPv4 prefix too long", "10.0.0.0/33", "10.0.0.0", 80, false);
    row("IPv4 with port", "127.0.0.1:9", "127.0.0.1", 9, true);
    row("addresses are not names", "0.0.1", "10.0.0.1", 80, false);
    row("a name entry never matches an address host", "localhost", "127.0.0.1", 80, false);
    row("IPv6 exact, other spelling", "0:0::1", "::1", 443, true);
    row("IPv6 bracketed with port", "[::1]:443", "::1", 443, true);
    row("IPv6 range", "2001:db8::/32", "2001:db8:ffff::1", 443, true);
    row("IPv6 out of range", "2001:db8::/32", "2001:db9::1", 443, false);
    row("IPv4-mapped tail", "::ffff:10.0.0.1", "::ffff:10.0.0.1", 80, true);
    row("garbage entry", "[::1", "::1", 80, false);
  }
  void bypass() {
    QFETCH(std::string, list);
    QFETCH(std::string, host);
    QFETCH(int, port);
    QTEST(bypassMatches(list, host, static_cast<std::uint16_t>(port)), "bypass");
  }

  void addresses_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("v4");
    QTest::addColumn<bool>("v6");
    QTest::newRow("v4") << std::string("1.2.3.4") << true << false;
    QTest::newRow("v4 leading zero") << std::string("1.2.3.04") << false << false;
    QTest::newRow("v4 past 255") << std::string("1.2.3.256") << false << false;
    QTest::newRow("v4 three parts") << std::string("1.2.3") << false << false;
    QTest::newRow("v4 five parts") << std::string("1.2.3.4.5") << false << false;
    QTest::newRow("v4 empty part") << std::string("1..3.4") << false << false;
    QTest::newRow("v6 full") << std::string("1:2:3:4:5:6:7:8") << false << true;
    QTest::newRow("v6 any") << std::string("::") << false << true;
    QTest::newRow("v6 gap at end") << std::string("1::") << false << true;
    QTest::newRow("v6 two gaps") << std::string("1::2::3") << false << false;
    QTest::newRow("v6 gap for no group") << std::string("1:2:3:4::5:6:7:8") << false << false;
    QTest::newRow("v6 nine groups") << std::string("1:2:3:4:5:6:7:8:9") << false << false;
    QTest::newRow("v6 group too long") << std::string("12345::") << false << false;
    QTest::newRow("v6 single colon at end") << std::string("1:2:3:4:5:6:7:") << false << false;
    QTest::newRow("v6 single colon first") << std::string(":1::") << false << false;
    QTest::newRow("v6 v4 tail") << std::string("::ffff:1.2.3.4") << false << true;
    QTest::newRow("v6 v4 tail too late") << std::string("1:2:3:4:5:6:7:1.2.3.4") << false << false;
    QTest::newRow("v6 v4 not last") << std::string("::1.2.3.4:1") << false << false;
  }
  void addresses() {
    QFETCH(std::string, text);
    QTEST(parseIpv4(text).has_value(), "v4");
    QTEST(parseIpv6(text).has_value(), "v6");
  }

  void v6Value() {
    const auto a = parseIpv6("2001:db8::ff00:42:8329");
    QVERIFY(a);
    const std::array<std::uint8_t, 16> expected{0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,    0,
                                                0,    0,    0xff, 0x00, 0, 0x42, 0x83, 0x29};
    QVERIFY(*a == expected);
  }

  void basic() {
    // RFC 7617's own example, and bytes that are not ASCII passed through as they are.
    QCOMPARE(basicAuthorization({"p", 1, "Aladdin", "open sesame"}),
             std::string("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    QCOMPARE(basicAuthorization({"p", 1, "a", ""}), std::string("Basic YTo="));
    QCOMPARE(basicAuthorization({"p", 1, "\xc3\xa9", "x"}), std::string("Basic w6k6eA=="));
  }

  void environment_data() {
    QTest::addColumn<Env>("env");
    QTest::addColumn<std::string>("url");
    QTest::addColumn<std::string>("route");

    auto row = [](const char* name, Env env, std::string url, std::string route) {
      QTest::newRow(name) << env << url << route;
    };
    row("nothing set", {}, "http://u.example/v", "direct");
    row("http_proxy", {{"http_proxy", "p:3128"}}, "http://u.example/v",
        "proxy p:3128 (http_proxy)");
    row("HTTP_PROXY is not read (CGI sets it)", {{"HTTP_PROXY", "p:3128"}}, "http://u.example/",
        "direct");
    row("https_proxy for https", {{"https_proxy", "p:1"}, {"http_proxy", "q:2"}},
        "https://u.example/", "proxy p:1 (https_proxy)");
    row("HTTPS_PROXY read", {{"HTTPS_PROXY", "p:1"}}, "https://u.example/",
        "proxy p:1 (HTTPS_PROXY)");
    row("lower case first", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "q:2"}}, "https://u.example/",
        "proxy p:1 (https_proxy)");
    row("http_proxy is not for https", {{"http_proxy", "p:1"}}, "https://u.example/", "direct");
    row("all_proxy after the scheme's", {{"all_proxy", "a:1"}}, "http://u.example/",
        "proxy a:1 (all_proxy)");
    row("ALL_PROXY last", {{"ALL_PROXY", "a:1"}}, "https://u.example/", "proxy a:1 (ALL_PROXY)");
    row("set but empty means none", {{"https_proxy", ""}, {"HTTPS_PROXY", "q:2"}},
        "https://u.example/", "direct");
    row("no_proxy sends straight", {{"http_proxy", "p:1"}, {"no_proxy", "example"}},
        "http://u.example:8080/v", "direct (no_proxy)");
    row("NO_PROXY read", {{"http_proxy", "p:1"}, {"NO_PROXY", "u.example"}}, "http://u.example/v",
        "direct (NO_PROXY)");
    row("no_proxy before NO_PROXY", {{"http_proxy", "p:1"}, {"no_proxy", "x"}, {"NO_PROXY", "*"}},
        "http://u.example/", "proxy p:1 (http_proxy)");
    row("no_proxy with the request's port", {{"https_proxy", "p:1"}, {"no_proxy", "u.example:443"}},
        "https://u.example/", "direct (no_proxy)");
    row("no_proxy for an address", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.0/8"}},
        "http://127.0.0.1:8080/", "direct (no_proxy)");
    row("IPv6 request host", {{"http_proxy", "p:1"}, {"no_proxy", "::1"}}, "http://[::1]:8080/",
        "direct (no_proxy)");
    row("unusable value goes direct and says so", {{"https_proxy", "socks5://p:1"}},
        "https://u.example/", "direct (https_proxy unusable)");
    row("credentials never in the route's text", {{"http_proxy", "http://u:pw@p:1"}},
        "http://u.example/", "proxy p:1 (http_proxy)");
    row("IPv6 proxy", {{"http_proxy", "[::1]:3128"}}, "http://u.example/",
        "proxy [::1]:3128 (http_proxy)");
    row("unreadable request URL", {{"http_proxy", "p:1"}}, "ftp://u.example/", "direct");
  }
  void environment() {
    QFETCH(Env, env);
    QFETCH(std::string, url);
    const ProxyRoute route = proxyFromEnvironment(url, [&](const char* name) {
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional(found->second);
    });
    QTEST(route.text(), "route");
  }
};

QTEST_GUILESS_MAIN(TestProxyParse)
#include "tst_proxyparse.moc"
