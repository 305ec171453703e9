// A failure's one line in the log: the step that failed, then every cause the run knows of it,
// in an order a reader can follow, each whole.
#include <QTest>

#include <cctype>
#include <string>
#include <string_view>

#include "run/failure.h"

using namespace pelmora;

// Lets Failure be a column type of a QTest data table; the macro specialises a Qt template and so
// has to stand outside every namespace.
Q_DECLARE_METATYPE(pelmora::Failure)

namespace {

// An empty gap passes, so callers that need something between two parts test for that themselves.
// Of white space only the plain space counts: a tab or a line break makes it false. The cast is
// needed because ispunct() is undefined for negative values, which a plain char can hold for bytes
// above 127.
bool separatorsOnly(std::string_view gap) {
  for (const char c : gap)
    if (c != ' ' && !std::ispunct(static_cast<unsigned char>(c))) return false;
  return true;
}

// Where `line` departs from being `parts` in order, each whole and once, joined by nothing but
// spaces and punctuation; empty when it doesn't. So a part dropped, run into its neighbour or
// said twice shows, and so does a word of an empty field's label.
QString departure(std::string_view line, const QStringList& parts) {
  // The first byte not yet accounted for. It only moves forwards, so a part that comes earlier
  // than its place in `parts` is reported as missing.
  std::size_t at = 0;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const std::string part = parts[i].toStdString();
    // The first occurrence after the previous part is taken. In "a: b" with the parts "a" and "b",
    // the second search starts at 1, finds 3 and leaves ": " as the gap.
    const std::size_t found = line.find(part, at);
    if (found == std::string_view::npos)
      return "missing after column " + QString::number(at) + ": " + parts[i];
    const std::string_view gap = line.substr(at, found - at);
    // Three departures: words between two parts, two parts that touch, and anything at all before
    // the first part. Numbers are held whole by the same test: "20" found inside "120" leaves a
    // "1" in the gap before it, and inside "200" a "0" in the gap after it.
    if (!separatorsOnly(gap) || (i > 0 && gap.empty()) || (i == 0 && !gap.empty()))
      return "\"" + QString::fromStdString(std::string(gap)) + "\" before " + parts[i];
    at = found + part.size();
  }
  // What follows the last part may close the line with punctuation, but a part repeated there, or
  // a label with no value, has letters or digits and is reported.
  if (!separatorsOnly(line.substr(at)))
    return "left over: " + QString::fromStdString(std::string(line.substr(at)));
  return {};
}

}  // namespace

// Each row pairs a Failure with the pieces its line must be made of, and one test function runs
// describe() on all of them. A new cause needs a new row here, with its pieces in the order they
// are to be read.
class TestFailure : public QObject {
  Q_OBJECT

 private slots:
  // Every cause a failure carries reaches its line, after the step's words and a colon.
  void describedWithEveryCause_data() {
    QTest::addColumn<Failure>("failure");
    // The first entry has to be the step's own words, because the test also looks for them, with
    // ": ", at the very start of the line.
    QTest::addColumn<QStringList>("parts");
    using Phase = Failure::Phase;
    using Kind = Failure::Kind;

    Failure tls{.phase = Phase::Check, .kind = Kind::Http, .http = HttpError::TlsCertificate};
    // The fourth field stays empty and no part stands for it, so a label printed for it would fail
    // the row.
    tls.net.tls = {20, "unable to get local issuer certificate", "CN=updates.example", ""};
    QTest::newRow("certificate refused: the verdict's code and words, the server's name")
        << tls
        << QStringList{"version query",
                       "the server's certificate failed verification",
                       "certificate verification error",
                       "20",
                       "unable to get local issuer certificate",
                       "server certificate",
                       "CN=updates.example"};
    Failure handshake{.phase = Phase::Check, .kind = Kind::Http, .http = HttpError::TlsHandshake};
    // Only the library's words are set here, no verdict code and no server name, so the words for
    // those must not appear. The text has colons and slashes of its own and still has to be found
    // in one piece.
    handshake.net.tls.library = "error:0A000410:SSL routines::ssl/tls alert handshake failure";
    QTest::newRow("handshake: the TLS library's words")
        << handshake
        << QStringList{"version query", "TLS handshake failed", "TLS",
                       "error:0A000410:SSL routines::ssl/tls alert handshake failure"};
    Failure refused{.phase = Phase::Download, .kind = Kind::Http, .http = HttpError::Connect};
    // The code is a part of its own, so it has to appear in decimal and apart from the call and
    // the words.
    refused.net.os = {"connect", 111, "Connection refused"};
    QTest::newRow("refused connection: the system's call, code and words")
        << refused
        << QStringList{"download", "connection refused or unreachable", "connect", "111",
                       "Connection refused"};
    Failure status{.phase = Phase::Download, .kind = Kind::Http, .http = HttpError::Status};
    status.net.statusLine = "HTTP/1.1 404 Not Found";
    QTest::newRow("failing status: the status line")
        << status << QStringList{"download", "failing status", "HTTP/1.1 404 Not Found"};
    // With no detail set, only punctuation may follow the cause's words.
    const Failure bare{
        .phase = Phase::SizeProbe, .kind = Kind::Http, .http = HttpError::ReadTimeout};
    QTest::newRow("nothing more known: no empty field's label")
        << bare << QStringList{"size query", "nothing received within the read limit"};

    // One object serves two rows. Streaming it into a row copies it, so the flag changed below
    // leaves the first row as it was.
    Failure proxyAuth{.phase = Phase::Check, .kind = Kind::Http, .http = HttpError::ProxyAuth};
    proxyAuth.net.proxy = "proxy 10.0.0.8:8080 (http_proxy)";
    proxyAuth.net.proxyStatus = "HTTP/1.1 407 Proxy Authentication Required";
    // The beginning that both rows share; each adds the ending that tells whether credentials were
    // sent.
    const QStringList atTheProxy{
        "version query",  "the proxy asked for authentication that could not be given",
        "at the",         "proxy 10.0.0.8:8080 (http_proxy)",
        "the proxy said", "HTTP/1.1 407 Proxy Authentication Required"};
    QTest::newRow("proxy authentication, no credentials sent")
        << proxyAuth << atTheProxy + QStringList{"no credentials were sent (none are set for it)"};
    proxyAuth.net.proxyCredentialsSent = true;
    QTest::newRow("proxy authentication, credentials sent and refused")
        << proxyAuth << atTheProxy + QStringList{"it refused the credentials sent"};

    // The order of the parts ties each number to its meaning: 1000 has to come before "bytes
    // free", and 5000 after it and before "needed".
    QTest::newRow("no space: what is free and what is needed")
        << Failure{.phase = Phase::Download,
                   .kind = Kind::NoSpace,
                   .freeSpace = 1000,
                   .needed = 5000}
        << QStringList{"download", "not enough free space", "1000", "bytes free", "5000", "needed"};
    QTest::newRow("size: the announced length and the file's own")
        << Failure{.phase = Phase::Download, .kind = Kind::Size, .announced = 5000, .size = 4096}
        << QStringList{"download", "the reply announced",        "5000",
                       "bytes",    "the file's own headers say", "4096"};
    QTest::newRow("version reply: its start")
        << Failure{.phase = Phase::Check, .kind = Kind::Version, .what = "<html>"}
        << QStringList{"version query", "the reply is not a version", "<html>"};

    using Fault = Failure::OfferFault;
    QTest::newRow("offer not an offer: the parser's reason")
        << Failure{.phase = Phase::Offer,
                   .kind = Kind::Offer,
                   .what = "line 4: length is not a decimal number",
                   .offer = Fault::Malformed}
        << QStringList{"offer query", "the reply is not an offer",
                       "line 4: length is not a decimal number"};
    // The quotation marks belong to the part, so they are required around the other product's
    // name; punctuation outside a part is merely allowed.
    QTest::newRow("offer of another product: its name and ours")
        << Failure{.phase = Phase::Offer,
                   .kind = Kind::Offer,
                   .what = "Other.exe",
                   .offer = Fault::OtherProduct,
                   .expected = "Pelmora.exe"}
        << QStringList{"offer query", "the offer is for", "\"Other.exe\"", "not Pelmora.exe"};
    // `what` holds the version in the offer and `expected` the one from the version query; swapped
    // in the line, they would not be found in this order.
    QTest::newRow("offer of another version: both versions")
        << Failure{.phase = Phase::Offer,
                   .kind = Kind::Offer,
                   .what = "1.0.0.5",
                   .offer = Fault::OtherVersion,
                   .expected = "1.0.0.4"}
        << QStringList{"offer query", "the offer is for version", "1.0.0.5",
                       "the version query's reply is", "1.0.0.4"};
    // The dates are Unix seconds shown in UTC. 1797501600 is 2026-12-17T10:00:00Z, and 2592000
    // seconds, thirty days, later is 2027-01-16T10:00:00Z. The clock equals the expiry, yet both
    // have to be given, each with its own label.
    QTest::newRow("offer expired: its dates and the clock")
        << Failure{.phase = Phase::Offer,
                   .kind = Kind::Offer,
                   .offer = Fault::Expired,
                   .dates = {.issued = 1797501600, .expires = 1800093600, .clock = 1800093600}}
        << QStringList{"offer query",
                       "nothing newer is offered and the offer has expired",
                       "issued 2026-12-17T10:00:00Z",
                       "expires 2027-01-16T10:00:00Z",
                       "this computer's clock 2027-01-16T10:00:00Z"};
    // A clock of 0 is a value like any other: it has to be printed as the start of 1970, not left
    // out as if unset.
    QTest::newRow("offer issued ahead: its dates and the clock")
        << Failure{.phase = Phase::Offer,
                   .kind = Kind::Offer,
                   .offer = Fault::IssuedAhead,
                   .dates = {.issued = 1797501600, .expires = 1800093600, .clock = 0}}
        << QStringList{"offer query",
                       "nothing newer is offered and the offer is issued more than 24 hours "
                       "ahead of this computer's clock",
                       "issued 2026-12-17T10:00:00Z",
                       "expires 2027-01-16T10:00:00Z",
                       "this computer's clock 1970-01-01T00:00:00Z"};
    // `size` is the length from the offer here, while in the Kind::Size row above it is the one
    // from the file's own headers; the fault and the kind choose the words.
    QTest::newRow("size query against the offer: both lengths")
        << Failure{.phase = Phase::SizeProbe,
                   .kind = Kind::Offer,
                   .announced = 5000,
                   .size = 4096,
                   .offer = Fault::Length}
        << QStringList{"size query", "the reply announced", "5000", "bytes", "the offer says",
                       "4096"};
    // `announced` is left unset, which has to read as "no length" and not as a number.
    QTest::newRow("size query without a length against the offer")
        << Failure{.phase = Phase::SizeProbe, .kind = Kind::Offer, .size = 4096,
                   .offer = Fault::Length}
        << QStringList{"size query", "the reply announced no length", "the offer says", "4096"};
    QTest::newRow("file's digest against the offer's: both")
        << Failure{.phase = Phase::Verify,
                   .kind = Kind::Offer,
                   .what = "ab12",
                   .offer = Fault::Digest,
                   .expected = "cd34"}
        << QStringList{"verifying the file", "the file's SHA-256 is", "ab12", "the offer's",
                       "cd34"};

    Failure signature{.phase = Phase::Verify, .kind = Kind::Signature};
    signature.signature = {SignatureCheck::UntrustedChain, "CN=Pelmora Publisher",
                           "unable to get local issuer certificate"};
    QTest::newRow("signature: the verdict, the signer and the chain's error")
        << signature
        << QStringList{"verifying the file",
                       "signer does not chain to the trust anchor",
                       "signer",
                       "CN=Pelmora Publisher",
                       "chain",
                       "unable to get local issuer certificate"};
    // The system's error sits in the failure's own `os` here, not in `net.os` as for a refused
    // connection.
    Failure disk{.phase = Phase::Write, .kind = Kind::Disk};
    disk.os = {"write", 28, "No space left on device"};
    QTest::newRow("disk: the system's call, code and words")
        << disk
        << QStringList{"writing the file", "the temporary file could not be made, written or read",
                       "write", "28", "No space left on device"};
    // The kind says only that the replacement went wrong; `placed` chooses the words for how.
    Failure placed{.phase = Phase::Replace, .kind = Kind::Placed};
    placed.placed = TempFile::Placed::Failed;
    placed.os = {"rename", 13, "Permission denied"};
    QTest::newRow("replace: what went wrong and the system's words")
        << placed
        << QStringList{"replacing Pelmora.exe", "the rename failed", "rename", "13",
                       "Permission denied"};
    QTest::newRow("exception: what it said")
        << Failure{.phase = Phase::Run, .kind = Kind::Exception, .what = "std::bad_alloc"}
        << QStringList{"update run", "exception", "std::bad_alloc"};
    QTest::newRow("turned off: by whom, and that nothing was asked")
        << Failure{.phase = Phase::Check, .kind = Kind::TurnedOff}
        << QStringList{"version query", "updating is turned off by the administrator's policy",
                       "nothing was asked"};
  }
  void describedWithEveryCause() {
    QFETCH(Failure, failure);
    QFETCH(QStringList, parts);
    const std::string line = describe(failure);
    // A line break inside would split the log entry in two. The whole line is the message, so a
    // failing row shows what was written.
    QVERIFY2(line.find('\n') == std::string::npos, line.c_str());
    // departure() would accept any punctuation after the step, so the colon and the space are
    // checked here.
    QVERIFY2(line.starts_with(parts.front().toStdString() + ": "), line.c_str());
    const QString wrong = departure(line, parts);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong + " in: " + QString::fromStdString(line)));
  }
};

// The guiless main makes no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestFailure)
#include "tst_failure.moc"
