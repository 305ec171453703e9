// The one reader of "host[:port]" (net/authority.h), for every caller's rules: what a host
// may hold, brackets, a bare IPv6 address, and the port's limits.
#include <QTest>

#include <string>

#include "net/authority.h"

using pelmora::net::AuthorityRules;
using pelmora::net::HostCharacters;
using pelmora::net::readAuthority;

// QTest keeps each table cell as a meta-type value, so these two types are declared to Qt before
// addColumn and QFETCH name them.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(HostCharacters)

class TestAuthority : public QObject {
  Q_OBJECT

 private slots:
  // QTest calls this before read(), then runs read() once for each row. Rows made by yes and no
  // share one rule set, any characters and no bare IPv6; row takes the rules as arguments.
  void read_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<HostCharacters>("characters");
    QTest::addColumn<bool>("bareIpv6");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<std::string>("host");
    QTest::addColumn<bool>("bracketed");
    // Zero is free to mean "none" because a written port 0 is refused, as the row "port 0" checks.
    QTest::addColumn<int>("port");  // 0: none given

    constexpr auto any = HostCharacters::Any;
    constexpr auto url = HostCharacters::Url;
    constexpr auto name = HostCharacters::Name;
    // The cells must be streamed in the order and with the types of the columns above. The
    // defaults serve mostly the refused rows, whose host, bracketed and port are never compared.
    auto row = [](const char* title, std::string text, HostCharacters characters, bool bareIpv6,
                  bool ok, std::string host = "", bool bracketed = false, int port = 0) {
      QTest::newRow(title) << text << characters << bareIpv6 << ok << host << bracketed << port;
    };
    // Port comes before bracketed here, the reverse of row's order.
    auto yes = [&](const char* title, std::string text, std::string host, int port = 0,
                   bool bracketed = false) {
      row(title, text, any, false, true, host, bracketed, port);
    };
    auto no = [&](const char* title, std::string text) { row(title, text, any, false, false); };

    yes("a name", "update.example", "update.example");
    yes("a name and a port", "update.example:8080", "update.example", 8080);
    yes("an IPv4 address and a port", "127.0.0.1:3128", "127.0.0.1", 3128);
    yes("IPv6 in brackets", "[::1]", "::1", 0, true);
    yes("IPv6 in brackets with a port", "[2001:db8::2]:443", "2001:db8::2", 443, true);
    yes("the lowest port", "h:1", "h", 1);
    yes("the highest port", "h:65535", "h", 65535);
    // The limit counts digits as well as value: "00080" has five and reads as 80, while "000080"
    // further down has six and is refused for the same number.
    yes("leading zeros within five digits", "h:00080", "h", 80);
    no("port 0", "h:0");
    no("port 65536", "h:65536");
    no("port past five digits", "h:000080");
    no("port not digits", "h:80x");
    no("port with a sign", "h:+80");
    no("empty port", "h:");
    no("bracketed, empty port", "[::1]:");
    no("bracketed, port 0", "[::1]:0");
    no("empty", "");
    no("empty host before a port", ":80");
    no("empty brackets", "[]");
    no("empty brackets with a port", "[]:80");
    no("brackets not closed", "[::1");
    no("something after the brackets", "[::1]x");
    no("bare IPv6 without the option", "::1");
    // Split at its last colon this would give host "2001:db8:" and port 1, so without the option
    // it is refused.
    no("bare IPv6 whose last group could be a port", "2001:db8::1");

    row("bare IPv6", "::1", any, true, true, "::1");
    // With the option on, more than one colon makes the whole text the host: 3128 stays in it and
    // the port is 0. A single colon, as in the next row, still splits off a port.
    row("bare IPv6: the whole text, no port", "2001:db8::1:3128", any, true, true,
        "2001:db8::1:3128");
    row("bare IPv6 option: one colon is still a port", "h:3128", any, true, true, "h", false,
        3128);
    row("bare IPv6 option: brackets still read", "[::1]:443", any, true, true, "::1", true, 443);
    row("bare IPv6 option: empty", "", any, true, false);

    row("any: a blank in the name", "pro xy:1", any, false, true, "pro xy", false, 1);
    row("any: a name in brackets", "[proxy]:1", any, false, true, "proxy", true, 1);
    row("url: a blank in the name", "pro xy:1", url, false, false);
    // The hex escape ends at 'x', which is no hex digit, so the text is "pro", one control byte
    // and "xy".
    row("url: a control", "pro\x01xy", url, false, false);
    // Bare IPv6 is allowed here so that the colons can't be the reason for the refusal.
    row("url: a percent sign", "fe80::1%25eth0", url, true, false);
    row("url: a backslash", "a\\b", url, false, false);
    row("url: an ordinary name", "proxy.corp:3128", url, false, true, "proxy.corp", false, 3128);
    row("url: IPv6 in brackets", "[::1]:3128", url, false, true, "::1", true, 3128);
    row("name: letters, digits, '-', '.', '_'", "Proxy_1.corp-x:8", name, false, true,
        "Proxy_1.corp-x", false, 8);
    row("name: another character", "proxy!:8", name, false, false);
    row("name: a user name", "user@h:1", name, false, false);
    row("name: IPv6 in brackets", "[fd00::1.2.3.4]:3128", name, false, true, "fd00::1.2.3.4",
        true, 3128);
    row("name: not hex in brackets", "[fd00::g]:3128", name, false, false);
    row("name: 255 characters", std::string(255, 'a'), name, false, true, std::string(255, 'a'));
    row("name: 256 characters", std::string(256, 'a'), name, false, false);
    // The option doesn't widen the character set: a colon is outside Name, so IPv6 passes under
    // these rules just in brackets.
    row("name: bare IPv6 holds colons", "::1", name, true, false);
  }

  void read() {
    QFETCH(std::string, text);
    QFETCH(HostCharacters, characters);
    QFETCH(bool, bareIpv6);
    QFETCH(bool, ok);
    const auto authority =
        readAuthority(text, AuthorityRules{.host = characters, .bareIpv6 = bareIpv6});
    QCOMPARE(authority.has_value(), ok);
    // A refused text has no value to look into, so the fields are read just for accepted rows.
    if (!ok) return;
    QTEST(std::string(authority->host), "host");
    QTEST(authority->bracketed, "bracketed");
    // QTEST fetches the column as the type of its first argument, so the port is turned into the
    // column's int, as the host is into std::string above.
    QTEST(int{authority->port}, "port");
  }

  // The default rules are the strictest about colons and the loosest about characters.
  void defaults() {
    QVERIFY(!readAuthority("::1"));
    QVERIFY(readAuthority("a b"));
  }
};

QTEST_GUILESS_MAIN(TestAuthority)
#include "tst_authority.moc"
