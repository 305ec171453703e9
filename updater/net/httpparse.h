// The pure part of the HTTP/1.1 client: reading a reply head, decoding a chunked body and
// deciding how a body is framed (RFC 9112). Functions over byte spans only; no sockets,
// clocks or Qt. Every size or count the server controls has a named limit below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::http {

// Longest status or header line, without its CR LF.
inline constexpr std::size_t kMaxLineLength = 16384;
// Lines after the status line of a reply, continuation lines and skipped 100 replies included.
inline constexpr std::size_t kMaxHeaderLines = 100;
// Hex digits of a chunk size (16 fill a 64-bit count).
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
// Bytes of chunk extensions (whatever follows a chunk size on its line) over a whole body:
// they carry nothing we use, so a server must not be able to send them without end.
inline constexpr std::size_t kMaxChunkExtensionBytes = 4096;
// Bytes of the trailer section after the last chunk.
inline constexpr std::size_t kMaxTrailerBytes = 16384;

enum class Outcome {
  Done,                    // complete; `consumed` bytes belong to it
  NeedMore,                // not complete yet: call again with more bytes
  Malformed,               // unreadable status line, header line or chunk framing
  LineTooLong,             // a line over kMaxLineLength
  TooManyHeaders,          // over kMaxHeaderLines
  ChunkSizeTooLong,        // a chunk size over kMaxChunkSizeDigits
  ChunkExtensionTooLarge,  // chunk extensions over kMaxChunkExtensionBytes
  TrailerTooLarge,         // a trailer section over kMaxTrailerBytes
};

struct Header {
  std::string name;   // as sent
  std::string value;  // blanks around it removed; continuation lines joined with one blank
};

struct ReplyHead {
  int status = 0;
  std::string statusLine;       // as received, without its line end
  std::vector<Header> headers;  // in the order received

  // The value of the first header called `name` (letter case ignored), or nullptr.
  const std::string* find(std::string_view name) const;
};

struct HeadStep {
  Outcome outcome = Outcome::NeedMore;
  std::size_t consumed = 0;  // with Done: bytes of the head(s), final empty line included
};

// Parses the reply head at the start of `bytes` (always from the beginning: stateless).
// Replies with status 100 are skipped together with their headers; `head` receives the
// final reply's head. Bare LF line ends are accepted as well as CR LF.
HeadStep parseReplyHead(std::string_view bytes, ReplyHead& head);

// State of a chunked body decoder between calls; start with a value-initialised one.
struct ChunkDecoder {
  enum class State {
    Size,          // hex digits of a chunk size
    Extension,     // after the size: chunk extensions, up to the line end
    SizeLf,        // CR seen at the end of the size line
    Data,          // `remaining` data bytes of the chunk still to come
    DataEnd,       // CR LF after the chunk data
    DataLf,        // CR seen after the chunk data
    TrailerStart,  // at the start of a trailer line (or the final empty line)
    TrailerLine,   // inside a trailer line
    TrailerLf,     // CR seen at the end of a trailer line
    EndLf,         // CR seen on the final empty line
    Done,
  };
  State state = State::Size;
  std::uint64_t remaining = 0;  // chunk size while reading it, then data bytes left
  std::size_t digits = 0;
  std::size_t extensionBytes = 0;  // over the whole body so far
  std::size_t trailerBytes = 0;
};

struct ChunkStep {
  Outcome outcome = Outcome::NeedMore;  // Done once the trailer section has ended
  std::size_t consumed = 0;             // bytes of `in` used
  std::string_view data;                // body bytes found: a view into `in`, may be empty
};

// Decodes chunked transfer coding from `in`, stopping after at most one piece of body data.
// With NeedMore, call again with the unconsumed rest of `in` (if any) and further bytes.
// Bytes after the end of the body are not consumed.
ChunkStep decodeChunked(ChunkDecoder& decoder, std::string_view in);

enum class Framing {
  None,        // no body
  Length,      // exactly `length` bytes
  Chunked,     // chunked transfer coding
  UntilClose,  // everything until the server closes the connection
};

struct BodyFraming {
  Framing framing = Framing::None;
  std::uint64_t length = 0;
  bool reusable = true;  // whether the connection may serve another request afterwards
};

// How the body of a reply with `head` is delimited; headRequest when it answers a HEAD.
BodyFraming decideFraming(const ReplyHead& head, bool headRequest);

// Content-Length as a non-negative decimal number, or -1 when absent or not such a number.
std::int64_t contentLength(const ReplyHead& head);

// Content-Length as a signed 32-bit number (surrounding blanks ignored), or -1 when absent
// or not such a number.
std::int32_t contentLength32(const ReplyHead& head);

// A Content-Range of a 206 reply (RFC 9110 section 14.4): bytes first..last of a
// representation `complete` bytes long (nothing where the server sent "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};

// `value` as "bytes first-last/complete" (unit letter case ignored, blanks around the value
// ignored); nothing for any other form, the unsatisfied one ("bytes */n") included, for a
// last before the first, or for a range that doesn't lie inside a known complete length.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The reply's Accept-Ranges names the "bytes" unit (letter case ignored).
bool acceptsByteRanges(const ReplyHead& head);

// A status in the 200s without a Location header.
bool isSuccess(const ReplyHead& head);

// The reply's Connection or Proxy-Connection header is exactly "close" (letter case ignored).
bool wantsClose(const ReplyHead& head);

}  // namespace pelmora::http
