// Answering a proxy's Negotiate or NTLM challenges: reading the 407's challenges, the tokens in
// base64, and the exchange's legs over a scripted security package.
#include <QtTest>

#include <map>

#include "base/base64.h"
#include "net/proxyauth.h"

using namespace pelmora::net;
using pelmora::base64Decode;
using pelmora::base64Encode;

namespace {

// A package whose contexts answer each input with the next scripted token, recording the
// inputs; a scheme missing from the script has no context (as NTLM under Wine has none).
struct Script {
  std::map<std::string, std::vector<std::optional<std::string>>> tokens;  // per scheme
  std::vector<std::string> inputs;  // "scheme:input" as each context was stepped
};

class ScriptedContext : public SecurityContext {
 public:
  ScriptedContext(Script& script, std::string scheme) : script_(script), scheme_(scheme) {}
  std::optional<std::string> step(std::string_view input) override {
    script_.inputs.push_back(scheme_ + ':' + std::string(input));
    auto& next = script_.tokens[scheme_];
    if (leg_ >= next.size()) return std::nullopt;
    return next[leg_++];
  }

 private:
  Script& script_;
  std::string scheme_;
  std::size_t leg_ = 0;
};

SecurityPackage scripted(Script& script) {
  return [&script](std::string_view scheme) -> std::unique_ptr<SecurityContext> {
    if (!script.tokens.contains(std::string(scheme))) return nullptr;
    return std::make_unique<ScriptedContext>(script, std::string(scheme));
  };
}

std::optional<std::string> respond(ProxyAuthenticator& a, std::vector<std::string> values) {
  return a.respond(values);
}

}  // namespace

class TestProxyAuth : public QObject {
  Q_OBJECT

 private slots:
  void challenges_data();
  void challenges();
  void base64();
  void ntlmLegs();
  void schemeChoice();
  void endsCleanly();
};

void TestProxyAuth::challenges_data() {
  QTest::addColumn<QStringList>("values");
  QTest::addColumn<QString>("expected");  // "scheme[ token]" per challenge, joined by '|'

  QTest::newRow("one scheme, no token") << QStringList{"Negotiate"} << "Negotiate";
  QTest::newRow("one per header") << QStringList{"Negotiate", "NTLM", "Basic realm=\"squid\""}
                                  << "Negotiate|NTLM|Basic";
  QTest::newRow("several in one value, params skipped")
      << QStringList{"Basic realm=\"a, b\", charset=UTF-8, NTLM"} << "Basic|NTLM";
  QTest::newRow("a token with padding")
      << QStringList{"NTLM TlRMTVNTUAACAAAA=="} << "NTLM TlRMTVNTUAACAAAA==";
  QTest::newRow("blanks around") << QStringList{"  NTLM   abc=  ,  "} << "NTLM abc=";
  QTest::newRow("params are no token") << QStringList{"Digest realm=x, nonce=\"y\""} << "Digest";
  QTest::newRow("not token68") << QStringList{"NTLM a b"} << "NTLM";
  QTest::newRow("escaped quote inside a quoted string")
      << QStringList{"Basic realm=\"a\\\",NTLM\", Negotiate"} << "Basic|Negotiate";
  QTest::newRow("empty values") << QStringList{"", " , "} << "";
}

void TestProxyAuth::challenges() {
  QFETCH(QStringList, values);
  QFETCH(QString, expected);
  std::vector<std::string> in;
  for (const QString& v : values) in.push_back(v.toStdString());
  QStringList got;
  for (const AuthChallenge& c : parseChallenges(in))
    got << QString::fromStdString(c.token.empty() ? c.scheme : c.scheme + ' ' + c.token);
  QCOMPARE(got.join('|'), expected);
}

void TestProxyAuth::base64() {
  // RFC 4648's vectors, both ways, and bytes that aren't text.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : vectors) {
    QCOMPARE(base64Encode(bytes), text);
    QCOMPARE(base64Decode(text), std::optional<std::string>(bytes));
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v!A==", "Zg==Zm9v", "Z=g="})
    QVERIFY2(!base64Decode(bad), bad);
}

void TestProxyAuth::ntlmLegs() {
  Script script;
  script.tokens["NTLM"] = {"negotiate-message", "authenticate-message"};
  TokenAuthenticator a(scripted(script));
  QCOMPARE(respond(a, {"NTLM", "Basic realm=\"x\""}),
           std::optional<std::string>("NTLM " + base64Encode("negotiate-message")));
  QCOMPARE(respond(a, {"NTLM " + base64Encode("challenge-message")}),
           std::optional<std::string>("NTLM " + base64Encode("authenticate-message")));
  QCOMPARE(script.inputs, (std::vector<std::string>{"NTLM:", "NTLM:challenge-message"}));
}

void TestProxyAuth::schemeChoice() {
  struct Row {
    const char* name;
    std::map<std::string, std::vector<std::optional<std::string>>> tokens;
    std::vector<std::string> offered;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"Negotiate before NTLM, whatever the order",
       {{"Negotiate", {"n"}}, {"NTLM", {"m"}}},
       {"NTLM", "Negotiate"},
       "Negotiate " + base64Encode("n")},
      {"Negotiate's first leg fails: NTLM",
       {{"Negotiate", {std::nullopt}}, {"NTLM", {"m"}}},
       {"Negotiate", "NTLM"},
       "NTLM " + base64Encode("m")},
      {"no Negotiate context: NTLM",
       {{"NTLM", {"m"}}},
       {"Negotiate", "NTLM"},
       "NTLM " + base64Encode("m")},
      {"only a scheme we don't speak", {{"NTLM", {"m"}}}, {"Basic realm=\"x\""}, std::nullopt},
      {"no package at all, as under Wine", {}, {"Negotiate", "NTLM"}, std::nullopt},
      {"an empty first token", {{"NTLM", {""}}}, {"NTLM"}, std::nullopt},
  };
  for (const Row& row : rows) {
    Script script;
    script.tokens = row.tokens;
    TokenAuthenticator a(scripted(script));
    QVERIFY2(respond(a, row.offered) == row.expected, row.name);
  }
}

void TestProxyAuth::endsCleanly() {
  // Each later 407 that can't go on ends the exchange for good, without stepping the context
  // with anything the proxy didn't send.
  const std::pair<const char*, std::vector<std::string>> refusals[] = {
      {"the same scheme without a token: the last token refused", {"NTLM"}},
      {"another scheme only", {"Negotiate " + base64Encode("x")}},
      {"a token that isn't base64", {"NTLM @@@@"}},
      {"a token past the limit", {"NTLM " + std::string(kMaxAuthToken / 3 * 4 + 8, 'A')}},
  };
  for (const auto& [name, second] : refusals) {
    Script script;
    script.tokens["NTLM"] = {"one", "two"};
    TokenAuthenticator a(scripted(script));
    QVERIFY2(respond(a, {"NTLM"}).has_value(), name);
    QVERIFY2(!respond(a, second), name);
    QVERIFY2(!respond(a, {"NTLM " + base64Encode("challenge")}), name);
    QVERIFY2(script.inputs == std::vector<std::string>{"NTLM:"}, name);
  }
  // The package failing on a later leg.
  Script script;
  script.tokens["NTLM"] = {"one", std::nullopt};
  TokenAuthenticator a(scripted(script));
  QVERIFY(respond(a, {"NTLM"}).has_value());
  QVERIFY(!respond(a, {"NTLM " + base64Encode("challenge")}));
}

QTEST_APPLESS_MAIN(TestProxyAuth)
#include "tst_proxyauth.moc"
