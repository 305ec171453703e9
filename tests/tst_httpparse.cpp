// The reply parser: heads, chunked bodies and framing, each input also fed in every split.
#include <QtTest>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/httpparse.h"

using namespace pelmora::http;

// QFETCH and addColumn carry column values in a QVariant, so both enums must be known metatypes.
// The macro has to stand at global scope, hence the fully qualified names and its place before the
// unnamed namespace.
Q_DECLARE_METATYPE(pelmora::http::Outcome)
Q_DECLARE_METATYPE(pelmora::http::Framing)

namespace {

// Goes by the array's size and not by a terminating NUL, so rows with a NUL inside a header reach
// the parser whole.
std::string bytesOf(const QByteArray& a) {
  return std::string(a.constData(), static_cast<std::size_t>(a.size()));
}

// A copy in a buffer of exactly its size, so that reading past the end is caught by ASan.
struct Exact {
  // Empty input still allocates one byte, while `size` stays 0, so view() is then an empty view
  // over real storage.
  explicit Exact(std::string_view s)
      : data(new char[s.size() + (s.empty() ? 1 : 0)]), size(s.size()) {
    std::copy(s.begin(), s.end(), data.get());
  }
  // The view points into `data` and is valid only as long as this Exact lives.
  std::string_view view() const { return {data.get(), size}; }
  std::unique_ptr<char[]> data;
  std::size_t size;
};

// Running totals over all pieces fed to one decoder. The defaults describe a decoder that has been
// given nothing: it needs more and has consumed 0 bytes.
struct Decoded {
  Outcome outcome = Outcome::NeedMore;
  std::string body;
  std::size_t consumed = 0;
};

// Feeds `pieces` to one decoder the way the client does.
Decoded decodePieces(const std::vector<std::string_view>& pieces) {
  Decoded result;
  // One decoder serves all pieces, so whatever it has to remember across a cut, such as half a
  // size line, must be held in it and not in the input.
  ChunkDecoder decoder;
  for (std::string_view piece : pieces) {
    const Exact exact(piece);
    std::string_view in = exact.view();
    // A step may stop before the end of its piece, so the rest is offered again until nothing is
    // left. This ends only if each NeedMore step on non-empty input consumes at least one byte.
    while (!in.empty()) {
      const ChunkStep step = decodeChunked(decoder, in);
      // The body bytes are collected here because `exact`, the buffer behind the input, is freed
      // at the end of this pass.
      result.body.append(step.data);
      result.consumed += step.consumed;
      in.remove_prefix(step.consumed);
      result.outcome = step.outcome;
      // Done or a failure ends the feeding, and later bytes and pieces are not offered. This is
      // why `consumed` stops at the end of the body when other bytes follow it.
      if (step.outcome != Outcome::NeedMore) return result;
    }
  }
  return result;
}

// Repeats `line` as it stands, so the caller includes the line end in it.
QByteArray lines(int count, const QByteArray& line) {
  QByteArray out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

}  // namespace

// Qt Test runs each private slot without the _data suffix as a test, once per row that the slot of
// the same name with _data has set up. The two are tied by name alone, so rename them together.
class TestHttpParse : public QObject {
  Q_OBJECT

 private slots:
  void replyHead_data();
  void replyHead();
  void chunked_data();
  void chunked();
  void framing_data();
  void framing();
  void contentLength32_data();
  void contentLength32();
  void successAndClose_data();
  void successAndClose();
  void contentRange_data();
  void contentRange();
  void acceptRanges_data();
  void acceptRanges();
};

// Where the outcome is not Done, replyHead() compares only the outcome, and the 0 and empty
// columns are just fillers. A new Done row needs real values in all of them.
void TestHttpParse::replyHead_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<Outcome>("outcome");
  QTest::addColumn<int>("status");
  QTest::addColumn<int>("consumed");  // -1: the whole input
  QTest::addColumn<QByteArray>("name");
  QTest::addColumn<QByteArray>("value");  // null: the header must be absent

  const QByteArray ok = "HTTP/1.1 200 OK\r\n";
  // 38 is the head alone: 17 bytes of status line, 19 of Content-Length and 2 of blank line, line
  // ends included. The 5 bytes of "hello" are left for the body reader.
  QTest::newRow("simple 200, body not consumed")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << Outcome::Done << 200
      << 38 << QByteArray("content-length") << QByteArray("5");
  // The null value says that a lookup of X must find nothing.
  QTest::newRow("status without reason phrase")
      << QByteArray("HTTP/1.0 204\r\n\r\n") << Outcome::Done << 204 << -1 << QByteArray("X")
      << QByteArray();
  // The interim head is skipped but counted in `consumed`, and its headers must not leak into the
  // final reply: X-Interim has to be absent.
  QTest::newRow("status 100 then 200")
      << QByteArray("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n")
      << Outcome::Done << 200 << -1 << QByteArray("X-Interim") << QByteArray();
  // Each fold becomes one space, whether it starts with a space or a tab, and the blank after
  // "two" does not add a second one.
  QTest::newRow("continuation lines joined")
      << ok + "X-Long: one\r\n two \r\n\tthree\r\nNext: n\r\n\r\n"
      << Outcome::Done << 200 << -1 << QByteArray("x-long") << QByteArray("one two three");
  QTest::newRow("names ignore case, first occurrence wins")
      << ok + "content-LENGTH: 3\r\nContent-Length: 9\r\n\r\n"
      << Outcome::Done << 200 << -1 << QByteArray("Content-Length") << QByteArray("3");
  QTest::newRow("blanks around value removed")
      << ok + "Location: \t /x \t\r\n\r\n"
      << Outcome::Done << 200 << -1 << QByteArray("Location") << QByteArray("/x");
  QTest::newRow("bare LF line ends")
      << QByteArray("HTTP/1.1 302 Found\nLocation: /a\n\n") << Outcome::Done << 302 << -1
      << QByteArray("location") << QByteArray("/a");
  // The limit counts the line without its CRLF: "X: " is 3 bytes and 16381 letters make 16384. The
  // next row has one letter more and must fail.
  QTest::newRow("header line of exactly 16384 bytes")
      << ok + "X: " + QByteArray(16384 - 3, 'a') + "\r\n\r\n"
      << Outcome::Done << 200 << -1 << QByteArray("X") << QByteArray(16384 - 3, 'a');
  QTest::newRow("header line of 16385 bytes")
      << ok + "X: " + QByteArray(16385 - 3, 'a') + "\r\n\r\n"
      << Outcome::LineTooLong << 0 << 0 << QByteArray() << QByteArray();
  // "HTTP/1.1 200 " is 13 bytes, so 16372 letters bring the status line to 16385, one past the
  // same limit that header lines have.
  QTest::newRow("status line of 16385 bytes")
      << "HTTP/1.1 200 " + QByteArray(16385 - 13, 'a') + "\r\n\r\n"
      << Outcome::LineTooLong << 0 << 0 << QByteArray() << QByteArray();
  // With 16403 bytes and no line end in sight, the parser must give up instead of asking for more,
  // or a peer could make the buffer grow without bound.
  QTest::newRow("unterminated line over the limit")
      << ok + "X: " + QByteArray(16400, 'a') << Outcome::LineTooLong << 0 << 0 << QByteArray()
      << QByteArray();
  QTest::newRow("unreadable status line") << QByteArray("garbage\r\n\r\n") << Outcome::Malformed
                                          << 0 << 0 << QByteArray() << QByteArray();
  QTest::newRow("status word missing") << QByteArray("HTTP/1.1\r\n\r\n") << Outcome::Malformed << 0
                                       << 0 << QByteArray() << QByteArray();
  QTest::newRow("status not a number")
      << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << Outcome::Malformed << 0 << 0 << QByteArray()
      << QByteArray();
  QTest::newRow("status of four digits")
      << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << Outcome::Malformed << 0 << 0 << QByteArray()
      << QByteArray();
  // The explicit length of 10 is needed here and in the next row: without it QByteArray would end
  // the text at the NUL.
  QTest::newRow("NUL in header name")
      << ok + QByteArray("X\0Y: 1\r\n\r\n", 10) << Outcome::Malformed << 0 << 0 << QByteArray()
      << QByteArray();
  QTest::newRow("NUL in header value")
      << ok + QByteArray("X: a\0b\r\n\r\n", 10) << Outcome::Malformed << 0 << 0 << QByteArray()
      << QByteArray();
  // The name must touch its colon. A blank between them is an error and is not trimmed, unlike the
  // blanks around a value.
  QTest::newRow("blank before colon")
      << ok + "Content-Length : 5\r\n\r\n"
      << Outcome::Malformed << 0 << 0 << QByteArray() << QByteArray();
  QTest::newRow("header without colon")
      << ok + "NoColon\r\n\r\n"
      << Outcome::Malformed << 0 << 0 << QByteArray() << QByteArray();
  QTest::newRow("continuation before any header")
      << ok + " folded\r\n\r\n"
      << Outcome::Malformed << 0 << 0 << QByteArray() << QByteArray();
  // 100 lines are accepted and 101 in the next row are not. Repeats of one name count separately.
  QTest::newRow("100 header lines")
      << ok + lines(100, "X: 1\r\n") + "\r\n"
      << Outcome::Done << 200 << -1 << QByteArray("x") << QByteArray("1");
  QTest::newRow("too many headers")
      << ok + lines(101, "X: 1\r\n") + "\r\n"
      << Outcome::TooManyHeaders << 0 << 0 << QByteArray() << QByteArray();
  // None of these heads has a header line, yet the run of interim replies must still be cut off,
  // and it reports the same outcome as too many headers.
  QTest::newRow("endless 100 replies")
      << lines(120, "HTTP/1.1 100 Continue\r\n\r\n") << Outcome::TooManyHeaders << 0 << 0
      << QByteArray() << QByteArray();
  // A head that stops in mid-line is not an error. The parser only asks for more, so how long to
  // wait is for its caller to decide.
  QTest::newRow("slowloris (incomplete)")
      << ok + "X: 1\r\nY: 2" << Outcome::NeedMore << 0 << 0 << QByteArray() << QByteArray();
}

void TestHttpParse::replyHead() {
  QFETCH(QByteArray, input);
  QFETCH(Outcome, outcome);
  QFETCH(int, status);
  QFETCH(int, consumed);
  QFETCH(QByteArray, name);
  QFETCH(QByteArray, value);
  const std::string bytes = bytesOf(input);
  // Turns the -1 of the column into the input's length. Both halves of the test use this value.
  const std::size_t end = consumed < 0 ? bytes.size() : static_cast<std::size_t>(consumed);

  {
    const Exact whole(bytes);
    ReplyHead head;
    const HeadStep step = parseReplyHead(whole.view(), head);
    QCOMPARE(step.outcome, outcome);
    if (outcome == Outcome::Done) {
      QCOMPARE(step.consumed, end);
      QCOMPARE(head.status, status);
      if (!name.isEmpty()) {
        const std::string* found = head.find(bytesOf(name));
        // Tells null from empty: a null value means the header must be missing, while an empty one
        // that is not null would mean present without content.
        QCOMPARE(found != nullptr, !value.isNull());
        if (found != nullptr) QCOMPARE(*found, bytesOf(value));
      }
    }
  }
  // Every shorter prefix: not complete yet, or (for a bad input) the same failure early.
  for (std::size_t p = 0; p < bytes.size(); ++p) {
    // The copy ends exactly at the cut, so a parser that looks ahead for the rest of a line end
    // reads outside the allocation. The long rows try over 16000 prefixes, each parsed from its
    // start with a fresh head.
    const Exact prefix(std::string_view(bytes).substr(0, p));
    ReplyHead head;
    const HeadStep step = parseReplyHead(prefix.view(), head);
    // Matters for rows with bytes after the head. In the first row the input has 43 bytes and the
    // head 38, so prefixes of 38 to 42 bytes must already be complete and consume 38.
    if (outcome == Outcome::Done && p >= end) {
      QCOMPARE(step.outcome, Outcome::Done);
      QCOMPARE(step.consumed, end);
    } else if (step.outcome != Outcome::NeedMore && step.outcome != outcome) {
      // For a row that expects a failure, a short prefix may not report Done or another kind of
      // failure. The number in the message is the Outcome enumerator's value.
      QFAIL(qPrintable(
          QStringLiteral("prefix of %1 bytes gave outcome %2").arg(p).arg(int(step.outcome))));
    }
  }
}

// For failures only the outcome is compared, so `body` and `consumed` carry weight in the Done and
// NeedMore rows alone.
void TestHttpParse::chunked_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<Outcome>("outcome");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<int>("consumed");  // -1: the whole input

  QTest::newRow("one chunk") << QByteArray("5\r\nhello\r\n0\r\n\r\n") << Outcome::Done
                             << QByteArray("hello") << -1;
  // Sizes are hexadecimal: "a" announces the 10 digits and "B" the 11 letters from A to K.
  QTest::newRow("several chunks, hex in both cases")
      << QByteArray("3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n") << Outcome::Done
      << QByteArray("abc0123456789ABCDEFGHIJK") << -1;
  QTest::newRow("chunk extensions") << QByteArray("5;name=\"v\"\r\nhello\r\n0 ; last\r\n\r\n")
                                    << Outcome::Done << QByteArray("hello") << -1;
  QTest::newRow("trailers") << QByteArray("5\r\nhello\r\n0\r\nX-Sum: 1\r\nExpires: 0\r\n\r\n")
                            << Outcome::Done << QByteArray("hello") << -1;
  QTest::newRow("bare LF line ends")
      << QByteArray("5\nhello\n0\nX: 1\n\n") << Outcome::Done << QByteArray("hello") << -1;
  // 12 is 3 bytes for "2" and its CRLF, 4 for the data and its CRLF, 3 for the last size line and
  // 2 for the closing blank line. What follows belongs to the next reply.
  QTest::newRow("bytes after the end stay unconsumed")
      << QByteArray("2\r\nab\r\n0\r\n\r\nHTTP/1.1") << Outcome::Done << QByteArray("ab") << 12;
  // 16 hex digits are the most that 64 bits can need. Leading zeros count as digits, so the row
  // with 17 fails although its value is also 5.
  QTest::newRow("16 size digits") << QByteArray("0000000000000005\r\nhello\r\n0\r\n\r\n")
                                  << Outcome::Done << QByteArray("hello") << -1;
  // Extension bytes count over the whole body: ";" and what follows it, up to the line end.
  const QByteArray halfOfExtensions = ";" + QByteArray(2047, 'x');
  QTest::newRow("extensions of exactly the limit, over two chunks")
      << "1" + halfOfExtensions + "\r\na\r\n1" + halfOfExtensions + "\r\nb\r\n0\r\n\r\n"
      << Outcome::Done << QByteArray("ab") << -1;
  // Data is handed out as it arrives, before its chunk is complete: "hel" is delivered and all 6
  // bytes count as consumed.
  QTest::newRow("incomplete data")
      << QByteArray("5\r\nhel") << Outcome::NeedMore << QByteArray("hel") << -1;
  // The blank line that ends the trailers has not come, so the body is not finished although the 0
  // chunk was seen.
  QTest::newRow("incomplete trailer")
      << QByteArray("1\r\na\r\n0\r\nX: 1\r\n") << Outcome::NeedMore << QByteArray("a") << -1;
  QTest::newRow("bad hex") << QByteArray("5x\r\nhello\r\n0\r\n\r\n") << Outcome::Malformed
                           << QByteArray() << 0;
  QTest::newRow("no size digits") << QByteArray("\r\nhello\r\n0\r\n\r\n") << Outcome::Malformed
                                  << QByteArray() << 0;
  QTest::newRow("negative size") << QByteArray("-5\r\nhello\r\n") << Outcome::Malformed
                                 << QByteArray() << 0;
  QTest::newRow("too many size digits") << QByteArray("00000000000000005\r\nhello\r\n0\r\n\r\n")
                                        << Outcome::ChunkSizeTooLong << QByteArray() << 0;
  QTest::newRow("size over 64 bits")
      << QByteArray("fffffffffffffffff\r\n") << Outcome::ChunkSizeTooLong << QByteArray() << 0;
  // After 5 bytes of data a line end is due. The X there is an error and must not be taken as data
  // or as the next size.
  QTest::newRow("missing CRLF after data")
      << QByteArray("5\r\nhelloX0\r\n\r\n") << Outcome::Malformed << QByteArray("hello") << 0;
  QTest::newRow("CR without LF after size")
      << QByteArray("5\rhello\r\n0\r\n\r\n") << Outcome::Malformed << QByteArray() << 0;
  QTest::newRow("CR without LF on last line")
      << QByteArray("0\r\n\rX") << Outcome::Malformed << QByteArray() << 0;
  QTest::newRow("extensions one byte past the limit, over two chunks")
      << "1" + halfOfExtensions + "\r\na\r\n1" + halfOfExtensions + "x\r\nb\r\n0\r\n\r\n"
      << Outcome::ChunkExtensionTooLarge << QByteArray() << 0;
  // The count has to run while the bytes arrive. Checking it only at the line end would never
  // reject this input.
  QTest::newRow("extension without a line end")
      << "1 ;" + QByteArray(5000, 'x') << Outcome::ChunkExtensionTooLarge << QByteArray() << 0;
  QTest::newRow("extensions on the last chunk count too")
      << "0" + halfOfExtensions + halfOfExtensions + "x\r\n\r\n"
      << Outcome::ChunkExtensionTooLarge << QByteArray() << 0;
  QTest::newRow("trailer too large") << "0\r\nX: " + QByteArray(16400, 'a') + "\r\n\r\n"
                                     << Outcome::TrailerTooLarge << QByteArray() << 0;
}

void TestHttpParse::chunked() {
  QFETCH(QByteArray, input);
  QFETCH(Outcome, outcome);
  QFETCH(QByteArray, body);
  QFETCH(int, consumed);
  const std::string bytes = bytesOf(input);
  const std::string_view all(bytes);

  // QVERIFY2 returns from the lambda and not from the test, so after a failure the remaining
  // splits still run. `where` names the way of feeding and the cut, which the row name does not
  // tell.
  auto check = [&](const Decoded& got, const char* how, std::size_t at) {
    const QString where = QStringLiteral("%1 at %2").arg(QLatin1String(how)).arg(at);
    QVERIFY2(got.outcome == outcome, qPrintable(where));
    if (outcome == Outcome::Done || outcome == Outcome::NeedMore) {
      QVERIFY2(got.body == bytesOf(body), qPrintable(where));
      const std::size_t end = consumed < 0 ? bytes.size() : static_cast<std::size_t>(consumed);
      QVERIFY2(got.consumed == end, qPrintable(where));
    }
  };

  check(decodePieces({all}), "whole", 0);
  // Tries each cut that leaves both pieces non-empty, for example 14 of them for the 15 bytes of
  // "one chunk". It covers cuts between CR and LF, inside a size and inside the data.
  for (std::size_t split = 1; split < bytes.size(); ++split)
    check(decodePieces({all.substr(0, split), all.substr(split)}), "split", split);
  std::vector<std::string_view> single;
  // Makes each byte a piece of its own, so the decoder can never see a line end or a size of
  // several digits in one call.
  for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(all.substr(i, 1));
  check(decodePieces(single), "one byte at a time", 0);
}

// `length` has a meaning only with Framing::Length and is 0 in the other rows. UntilClose always
// goes with a connection that cannot be reused, since its end is the only mark of the body's end.
void TestHttpParse::framing_data() {
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<bool>("headRequest");
  QTest::addColumn<Framing>("framing");
  QTest::addColumn<qulonglong>("length");
  QTest::addColumn<bool>("reusable");

  QTest::newRow("content-length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")
                                  << false << Framing::Length << 10ull << true;
  QTest::newRow("chunked") << QByteArray(
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n")
                           << false << Framing::Chunked << 0ull << true;
  // Codings are compared as whole words. A match on the beginning would read this body as chunked
  // and lose its place in the stream.
  QTest::newRow("chunkedx is another coding: Content-Length counts")
      << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\nContent-Length: 10\r\n\r\n")
      << false << Framing::Length << 10ull << true;
  QTest::newRow("chunked not the final coding: until close")
      << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n") << false
      << Framing::UntilClose << 0ull << false;
  // Stricter than contentLength32, which reads the same "+5" as 5. Here only digits give a length,
  // and anything else falls back to reading until close.
  QTest::newRow("Content-Length with plus sign: until close")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n") << false << Framing::UntilClose
      << 0ull << false;
  QTest::newRow("Content-Length of two numbers: until close")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n") << false
      << Framing::UntilClose << 0ull << false;
  // The two headers contradict each other. The body is read as chunked, but the connection is
  // given up afterwards, as the peers might disagree on where the reply ends.
  QTest::newRow("chunked wins over Content-Length, not reused")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n")
      << false << Framing::Chunked << 0ull << false;
  QTest::newRow("Content-Length 0") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                    << false << Framing::None << 0ull << true;
  QTest::newRow("Content-Length garbage: until close")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n") << false
      << Framing::UntilClose << 0ull << false;
  QTest::newRow("Content-Length negative: until close")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << Framing::UntilClose
      << 0ull << false;
  QTest::newRow("no Content-Length: until close")
      << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << false << Framing::UntilClose << 0ull << false;
  // The result is 2^63 - 1, the largest signed 64-bit number, and not a wrapped value that might
  // look like a short body.
  QTest::newRow("huge Content-Length saturates")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n") << false
      << Framing::Length << 9223372036854775807ull << true;
  // A reply to HEAD announces the length that GET would have, but no body follows. Waiting for
  // those 10 bytes would stall, so the request type has to be passed in.
  QTest::newRow("HEAD: no body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")
                                 << true << Framing::None << 0ull << true;
  QTest::newRow("204: no body") << QByteArray(
                                       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n")
                                << false << Framing::None << 0ull << true;
  QTest::newRow("304: no body")
      << QByteArray("HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n") << false
      << Framing::None << 0ull << true;
}

void TestHttpParse::framing() {
  QFETCH(QByteArray, head);
  QFETCH(bool, headRequest);
  QFETCH(Framing, framing);
  QFETCH(qulonglong, length);
  QFETCH(bool, reusable);
  ReplyHead parsed;
  // The string from bytesOf is gone after this statement, so the test relies on `parsed` not
  // pointing into it.
  QCOMPARE(parseReplyHead(bytesOf(head), parsed).outcome, Outcome::Done);
  const BodyFraming decided = decideFraming(parsed, headRequest);
  QCOMPARE(decided.framing, framing);
  // QCOMPARE wants the same type on both sides, and qulonglong and std::uint64_t may be different
  // types of equal width.
  QCOMPARE(decided.length, std::uint64_t{length});
  QCOMPARE(decided.reusable, reusable);
}

// -1 stands for both an absent and an unreadable header. Unlike decideFraming, this reading
// accepts a sign, so "-5" gives -5 and callers have to expect negative results.
void TestHttpParse::contentLength32_data() {
  QTest::addColumn<QByteArray>("header");  // null: no Content-Length header
  QTest::addColumn<int>("expected");
  QTest::newRow("absent") << QByteArray() << -1;
  QTest::newRow("plain") << QByteArray("1572864") << 1572864;
  QTest::newRow("surrounding blanks") << QByteArray("  42\t") << 42;
  QTest::newRow("zero") << QByteArray("0") << 0;
  QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
  // One past the largest int gives -1. It neither wraps to the smallest int nor saturates, as the
  // 64-bit length in framing does.
  QTest::newRow("past 32 bits") << QByteArray("2147483648") << -1;
  QTest::newRow("smallest") << QByteArray("-2147483648") << std::numeric_limits<int>::min();
  QTest::newRow("past 64 bits") << QByteArray("99999999999999999999") << -1;
  QTest::newRow("leading zeros") << QByteArray("000000000001572864") << 1572864;
  QTest::newRow("plus sign") << QByteArray("+5") << 5;
  QTest::newRow("two numbers") << QByteArray("5 5") << -1;
  QTest::newRow("negative") << QByteArray("-5") << -5;
  QTest::newRow("not a number") << QByteArray("abc") << -1;
  QTest::newRow("trailing letters") << QByteArray("12abc") << -1;
  // Empty but not null, so the header is sent without a value, which differs from the "absent"
  // row.
  QTest::newRow("empty") << QByteArray("") << -1;
}

void TestHttpParse::contentLength32() {
  QFETCH(QByteArray, header);
  QFETCH(int, expected);
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (!header.isNull()) head += "Content-Length: " + bytesOf(header) + "\r\n";
  head += "\r\n";
  ReplyHead parsed;
  QCOMPARE(parseReplyHead(head, parsed).outcome, Outcome::Done);
  // Needs the full qualification: inside the class the plain name finds the test slot, which hides
  // the function under test.
  QCOMPARE(pelmora::http::contentLength32(parsed), expected);
}

void TestHttpParse::successAndClose_data() {
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<bool>("success");
  QTest::addColumn<bool>("close");
  QTest::newRow("200") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << true << false;
  QTest::newRow("299") << QByteArray("HTTP/1.1 299 X\r\n\r\n") << true << false;
  // A Location header alone turns a 200 into a non-success, so isSuccess looks at more than the
  // status.
  QTest::newRow("200 with Location")
      << QByteArray("HTTP/1.1 200 OK\r\nlocation: /x\r\n\r\n") << false << false;
  QTest::newRow("302") << QByteArray("HTTP/1.1 302 Found\r\n\r\n") << false << false;
  QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << false << false;
  QTest::newRow("407") << QByteArray("HTTP/1.1 407 Proxy\r\n\r\n") << false << false;
  QTest::newRow("Connection: CLOSE")
      << QByteArray("HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n\r\n") << true << true;
  QTest::newRow("Proxy-Connection: close")
      << QByteArray("HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n") << true << true;
  // The value is compared as a whole and not as a list, unlike Accept-Ranges, where one matching
  // element is enough.
  QTest::newRow("close must be the whole value")
      << QByteArray("HTTP/1.1 200 OK\r\nConnection: close, TE\r\n\r\n") << true << false;
  QTest::newRow("first Connection header counts")
      << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n")
      << true << false;
}

void TestHttpParse::successAndClose() {
  QFETCH(QByteArray, head);
  QFETCH(bool, success);
  QFETCH(bool, close);
  ReplyHead parsed;
  QCOMPARE(parseReplyHead(bytesOf(head), parsed).outcome, Outcome::Done);
  QCOMPARE(isSuccess(parsed), success);
  QCOMPARE(wantsClose(parsed), close);
}

void TestHttpParse::contentRange_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<qulonglong>("first");
  QTest::addColumn<qulonglong>("last");
  // Signed to make room for the two markers. The largest unsigned value does not fit in a
  // qlonglong, hence a marker for it.
  QTest::addColumn<qlonglong>("complete");  // -1: "*", -2: see below
  auto ok = [](const char* name, const char* value, qulonglong first, qulonglong last,
               qlonglong complete) {
    QTest::newRow(name) << QByteArray(value) << true << first << last << complete;
  };
  // The zeros only fill the columns; contentRange() returns before reading them when the row is
  // not valid.
  auto bad = [](const char* name, const char* value) {
    QTest::newRow(name) << QByteArray(value) << false << qulonglong{0} << qulonglong{0}
                        << qlonglong{0};
  };
  ok("the rest of a file", "bytes 500-999/1000", 500, 999, 1000);
  ok("unit in capitals, blanks around", "  BYTES 0-0/1 ", 0, 0, 1);
  ok("complete length unknown", "bytes 5-9/*", 5, 9, -1);
  // -2: the largest 64-bit number.
  ok("largest 64-bit numbers", "bytes 0-18446744073709551614/18446744073709551615", 0,
     18446744073709551614ull, -2);
  bad("unsatisfied form", "bytes */1000");
  bad("last before first", "bytes 10-9/100");
  // Positions count from 0 and `last` is inclusive, so 1000 bytes end at 999.
  bad("last at the complete length", "bytes 0-1000/1000");
  bad("other unit", "items 0-9/10");
  bad("no space after the unit", "bytes0-9/10");
  bad("two spaces after the unit", "bytes  0-9/10");
  bad("sign", "bytes +0-9/10");
  bad("blank inside", "bytes 0 -9/10");
  bad("no complete length", "bytes 0-9");
  bad("slash before dash", "bytes 0/9-10");
  // 18446744073709551616 is 2^64. A parser that wrapped would see the harmless range 0-1.
  bad("first past 64 bits", "bytes 18446744073709551616-18446744073709551617/*");
  bad("empty", "");
}

void TestHttpParse::contentRange() {
  QFETCH(QByteArray, value);
  QFETCH(bool, valid);
  const Exact exact(bytesOf(value));
  const auto range = parseContentRange(exact.view());
  QCOMPARE(range.has_value(), valid);
  // Must come before the fields are read, as an invalid row leaves `range` empty.
  if (!valid) return;
  QFETCH(qulonglong, first);
  QFETCH(qulonglong, last);
  QFETCH(qlonglong, complete);
  QCOMPARE(qulonglong{range->first}, first);
  QCOMPARE(qulonglong{range->last}, last);
  // "*" must come out as an empty `complete`, not as 0 or another special number.
  if (complete == -1)
    QVERIFY(!range->complete);
  else if (complete >= 0)
    QCOMPARE(qlonglong(*range->complete), complete);
  else  // -2: the largest 64-bit number
    QCOMPARE(*range->complete, std::numeric_limits<std::uint64_t>::max());
}

void TestHttpParse::acceptRanges_data() {
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<bool>("bytes");
  // `headers` brings its own line ends, so the last CRLF here is the blank line that closes the
  // head, also when `headers` is empty.
  auto row = [](const char* name, const char* headers, bool bytes) {
    QTest::newRow(name) << QByteArray("HTTP/1.1 200 OK\r\n") + headers + "\r\n" << bytes;
  };
  row("bytes", "Accept-Ranges: bytes\r\n", true);
  row("letter case ignored", "accept-ranges: Bytes\r\n", true);
  // The value is a comma-separated list, and blanks around an element do not count. As "bytesize"
  // shows below, an element must match in full.
  row("in a list", "Accept-Ranges: pages , bytes\r\n", true);
  row("none", "Accept-Ranges: none\r\n", false);
  row("absent", "", false);
  row("a longer word", "Accept-Ranges: bytesize\r\n", false);
}

void TestHttpParse::acceptRanges() {
  QFETCH(QByteArray, head);
  QFETCH(bool, bytes);
  ReplyHead parsed;
  QCOMPARE(parseReplyHead(bytesOf(head), parsed).outcome, Outcome::Done);
  QCOMPARE(acceptsByteRanges(parsed), bytes);
}

// Builds a main() with a QCoreApplication, so the tests need no display. The moc file is included
// below because a Q_OBJECT class defined in a .cpp file has its generated code compiled in that
// same file.
QTEST_GUILESS_MAIN(TestHttpParse)
#include "tst_httpparse.moc"
