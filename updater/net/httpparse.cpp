#include "net/httpparse.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/strparse.h"

namespace pelmora::http {

namespace {

using str::isBlank;
using str::isDigit;
using str::trimBlanks;

// RFC 9110 token characters: what a header name may consist of.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The last transfer coding of a Transfer-Encoding value, without parameters: "chunked" in
// "gzip, chunked". Only a final "chunked" frames the body (RFC 9112 section 6.3).
std::string_view finalCoding(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  return trimBlanks(value.substr(0, value.find(';')));
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Line {
  bool complete = false;
  std::string_view text;  // without CR LF
  std::size_t next = 0;   // offset after the line end
};

// The line starting at `pos`. RFC 9112 lets a recipient accept a bare LF as a line end.
Line lineAt(std::string_view bytes, std::size_t pos) {
  Line line;
  const std::size_t lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) {
    line.text = bytes.substr(pos);
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    return line;
  }
  line.complete = true;
  line.text = bytes.substr(pos, lf - pos);
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  line.next = lf + 1;
  return line;
}

bool hasForbiddenByte(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// The status code is the second blank-separated word: exactly three digits.
bool parseStatusLine(std::string_view line, int& status) {
  if (hasForbiddenByte(line) || line.substr(0, 5) != "HTTP/") return false;
  std::size_t pos = line.find(' ');
  if (pos == std::string_view::npos) return false;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t end = std::min(line.find(' ', pos), line.size());
  const std::string_view word = line.substr(pos, end - pos);
  if (word.size() != 3) return false;
  const auto code = str::decimalValue(word);
  if (!code) return false;
  status = static_cast<int>(*code);
  return true;
}

bool parseHeaderLine(std::string_view line, ReplyHead& head) {
  if (hasForbiddenByte(line)) return false;
  if (isBlank(line.front())) {
    // Obsolete line folding (RFC 9112 section 5.2): joined to the header before with one blank.
    if (head.headers.empty()) return false;
    const std::string_view more = trimBlanks(line);
    std::string& value = head.headers.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  head.headers.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
  return true;
}

Outcome incompleteLine(const Line& line) {
  return line.text.size() > kMaxLineLength ? Outcome::LineTooLong : Outcome::NeedMore;
}

}  // namespace

const std::string* ReplyHead::find(std::string_view name) const {
  for (const Header& header : headers)
    if (str::equalsIgnoreCase(header.name, name)) return &header.value;
  return nullptr;
}

HeadStep parseReplyHead(std::string_view bytes, ReplyHead& head) {
  std::size_t pos = 0;
  std::size_t lines = 0;
  for (;;) {
    head = ReplyHead{};
    Line line = lineAt(bytes, pos);
    if (!line.complete) return {incompleteLine(line), 0};
    if (line.text.size() > kMaxLineLength) return {Outcome::LineTooLong, 0};
    if (!parseStatusLine(line.text, head.status)) return {Outcome::Malformed, 0};
    head.statusLine = line.text;
    pos = line.next;
    for (;;) {
      line = lineAt(bytes, pos);
      if (!line.complete) return {incompleteLine(line), 0};
      if (line.text.size() > kMaxLineLength) return {Outcome::LineTooLong, 0};
      pos = line.next;
      if (line.text.empty()) break;
      if (++lines > kMaxHeaderLines) return {Outcome::TooManyHeaders, 0};
      if (!parseHeaderLine(line.text, head)) return {Outcome::Malformed, 0};
    }
    if (head.status != 100) return {Outcome::Done, pos};
    // The next status line counts too, so that a stream of 100 replies ends.
    if (++lines > kMaxHeaderLines) return {Outcome::TooManyHeaders, 0};
  }
}

ChunkStep decodeChunked(ChunkDecoder& d, std::string_view in) {
  using State = ChunkDecoder::State;
  ChunkStep step;
  std::size_t& i = step.consumed;
  // After a size line: its data, or the trailer section after the last (zero-size) chunk.
  auto afterSizeLine = [&d] { d.state = d.remaining == 0 ? State::TrailerStart : State::Data; };
  // The next chunk begins; the extension count runs on over the whole body.
  auto nextChunk = [&d] {
    d.state = State::Size;
    d.remaining = 0;
    d.digits = 0;
  };
  while (i < in.size()) {
    if (d.state == State::Done) break;
    if (d.state == State::Data) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(d.remaining, in.size() - i));
      step.data = in.substr(i, take);
      i += take;
      d.remaining -= take;
      if (d.remaining == 0) d.state = State::DataEnd;
      return step;
    }
    const char c = in[i++];
    // The trailer section (RFC 9112 section 7.1.2) is read past, not used; its whole size,
    // final empty line included, is bounded.
    if (d.state == State::TrailerStart || d.state == State::TrailerLine ||
        d.state == State::TrailerLf || d.state == State::EndLf) {
      if (++d.trailerBytes > kMaxTrailerBytes) return {Outcome::TrailerTooLarge, i, {}};
    }
    switch (d.state) {
      case State::Size: {
        const int v = hexValue(c);
        if (v >= 0) {
          if (++d.digits > kMaxChunkSizeDigits) return {Outcome::ChunkSizeTooLong, i, {}};
          d.remaining = d.remaining * 16 + static_cast<std::uint64_t>(v);
        } else if (d.digits == 0) {
          return {Outcome::Malformed, i, {}};
        } else if (c == ';' || isBlank(c)) {
          if (++d.extensionBytes > kMaxChunkExtensionBytes)
            return {Outcome::ChunkExtensionTooLarge, i, {}};
          d.state = State::Extension;
        } else if (c == '\r') {
          d.state = State::SizeLf;
        } else if (c == '\n') {
          afterSizeLine();  // bare LF, accepted as in a head
        } else {
          return {Outcome::Malformed, i, {}};
        }
        break;
      }
      case State::Extension:
        // Chunk extensions (RFC 9112 section 7.1.1) carry nothing we use: skipped, counted.
        if (c == '\r') {
          d.state = State::SizeLf;
        } else if (c == '\n') {
          afterSizeLine();
        } else if (c == '\0') {
          return {Outcome::Malformed, i, {}};
        } else if (++d.extensionBytes > kMaxChunkExtensionBytes) {
          return {Outcome::ChunkExtensionTooLarge, i, {}};
        }
        break;
      case State::SizeLf:
        if (c != '\n') return {Outcome::Malformed, i, {}};
        afterSizeLine();
        break;
      case State::DataEnd:
        if (c == '\r') {
          d.state = State::DataLf;
        } else if (c == '\n') {
          nextChunk();
        } else {
          return {Outcome::Malformed, i, {}};
        }
        break;
      case State::DataLf:
        if (c != '\n') return {Outcome::Malformed, i, {}};
        nextChunk();
        break;
      case State::TrailerStart:
        d.state = c == '\r' ? State::EndLf : c == '\n' ? State::Done : State::TrailerLine;
        break;
      case State::TrailerLine:
        if (c == '\r') d.state = State::TrailerLf;
        if (c == '\n') d.state = State::TrailerStart;
        break;
      case State::TrailerLf:
        if (c != '\n') return {Outcome::Malformed, i, {}};
        d.state = State::TrailerStart;
        break;
      case State::EndLf:
        if (c != '\n') return {Outcome::Malformed, i, {}};
        d.state = State::Done;
        break;
      case State::Data:
      case State::Done:
        break;
    }
  }
  step.outcome = d.state == State::Done ? Outcome::Done : Outcome::NeedMore;
  return step;
}

namespace {

// The Content-Length value as digits only, read by the one number reader: nullopt when absent,
// empty or anything but digits; a number past `max` reads as `max` with its overflow noted.
std::optional<str::Decimal> lengthDigits(std::string_view value, std::uint64_t max) {
  const str::Decimal d = str::leadingDecimal(value, max);
  if (d.digits == 0 || d.digits != value.size()) return std::nullopt;
  return d;
}

}  // namespace

std::int64_t contentLength(const ReplyHead& head) {
  const std::string* value = head.find("Content-Length");
  if (value == nullptr) return -1;
  // Saturates: a length past any limit is refused by the caller's body limit anyway.
  const auto d = lengthDigits(*value, std::numeric_limits<std::int64_t>::max());
  return d ? static_cast<std::int64_t>(d->value) : -1;
}

// The size probe's reading of the same header is a signed 32-bit number, as the window's
// size text has always shown it: a sign and surrounding blanks are taken, which a body's
// framing (above) never takes.
std::int32_t contentLength32(const ReplyHead& head) {
  const std::string* found = head.find("Content-Length");
  if (found == nullptr) return -1;
  std::string_view value = trimBlanks(*found);
  bool negative = false;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // One past the largest positive, for the smallest negative number.
  const auto d = lengthDigits(value, static_cast<std::uint64_t>(kMax) + (negative ? 1 : 0));
  if (!d || d->overflow) return -1;
  const auto n = static_cast<std::int64_t>(d->value);
  return static_cast<std::int32_t>(negative ? -n : n);
}

BodyFraming decideFraming(const ReplyHead& head, bool headRequest) {
  BodyFraming result;
  // RFC 9112 section 6.3: these replies end with their head whatever their headers say.
  if (headRequest || head.status == 204 || head.status == 304 ||
      (head.status >= 100 && head.status < 200))
    return result;
  const std::string* te = head.find("Transfer-Encoding");
  if (te != nullptr && str::equalsIgnoreCase(finalCoding(*te), "chunked")) {
    // Both framings at once is a sign of request smuggling (RFC 9112 section 6.1): the body
    // is read as chunked, but the connection is not trusted with another request.
    result.framing = Framing::Chunked;
    result.reusable = head.find("Content-Length") == nullptr;
    return result;
  }
  const std::int64_t length = contentLength(head);
  if (length > 0) {
    result.framing = Framing::Length;
    result.length = static_cast<std::uint64_t>(length);
  } else if (length < 0) {
    result.framing = Framing::UntilClose;
    result.reusable = false;
  }
  return result;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimBlanks(value);
  constexpr std::string_view kUnit = "bytes";
  if (!str::equalsIgnoreCase(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  // RFC 9110: the unit and the range are separated by a single space.
  if (value.empty() || value.front() != ' ') return std::nullopt;
  value.remove_prefix(1);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = str::decimalValue(value.substr(0, dash));
  const auto last = str::decimalValue(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{.first = *first, .last = *last, .complete = std::nullopt};
  const std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = str::decimalValue(complete);
    if (!range.complete || range.last >= *range.complete) return std::nullopt;
  }
  return range;
}

bool acceptsByteRanges(const ReplyHead& head) {
  const std::string* found = head.find("Accept-Ranges");
  if (found == nullptr) return false;
  // A comma-separated list of units (RFC 9110 section 14.3); "none" names none.
  std::string_view list = *found;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (str::equalsIgnoreCase(trimBlanks(list.substr(0, comma)), "bytes")) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

bool isSuccess(const ReplyHead& head) {
  return head.status >= 200 && head.status <= 299 && head.find("Location") == nullptr;
}

bool wantsClose(const ReplyHead& head) {
  for (std::string_view name : {"Connection", "Proxy-Connection"}) {
    const std::string* value = head.find(name);
    if (value != nullptr && str::equalsIgnoreCase(*value, "close")) return true;
  }
  return false;
}

}  // namespace pelmora::http
