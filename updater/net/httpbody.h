// Reading a reply's body as its head frames it (RFC 9112 section 6.3): exactly Content-Length
// bytes, chunked transfer coding, or everything until the server closes. The reader only asks
// the client's receive for bytes and hands the body to a target: the limits and the waiting
// are the client's (behind ByteSource), and so are the sink, the window's notifications and
// the body's limit (behind BodyTarget).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/httpclient.h"
#include "net/httpparse.h"

namespace pelmora::net {

// How a receive ended. Truncated: a TLS stream ended without close_notify.
enum class Received { Data, Eof, Truncated, Reset, Failed, Timeout };
struct Receipt {
  Received what = Received::Failed;
  std::size_t size = 0;                 // with Data: bytes received
  HttpError expired = HttpError::None;  // with Timeout: the limit that ended the wait
};

// The client's connection, as what a reply is read from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Receives at most into.size() bytes, waiting until the first of the client's limits.
  virtual Receipt receive(std::span<char> into) = 0;
};

// What a receive that brought no data means for a reply that isn't complete.
HttpError incomplete(const Receipt& r);

// A parser's failure as the client's (each limit keeps its own).
HttpError fromParse(http::Outcome outcome);

// A reply whose head has been read: the head, and the bytes received after it.
struct ReplyStart {
  http::ReplyHead head;
  std::string buffer;
  std::size_t consumed = 0;
  std::string_view rest() const { return std::string_view(buffer).substr(consumed); }
};

// Where a body goes. Whatever a call returns other than None ends the body with that failure.
class BodyTarget {
 public:
  virtual ~BodyTarget() = default;
  // A body begins: `announced` is its Content-Length, or -1 when unknown.
  virtual HttpError begin(std::int64_t announced) = 0;
  // A reply that has no body at all begins (and ends).
  virtual HttpError beginEmpty() = 0;
  // The next bytes of the body, in order; may be empty.
  virtual HttpError deliver(std::string_view bytes) = 0;
  // After each receive's bytes: at most one notification of progress per receive.
  virtual void tell() = 0;
};

class BodyReader {
 public:
  // Receives from `source` into `block`, at most block.size() bytes at a time.
  BodyReader(ByteSource& source, std::span<char> block) : source_(source), block_(block) {}

  // The body `framing` delimits, after the `early` bytes that came with its head, to `target`.
  // `leftover`: bytes followed the body's end, so the connection can't carry another reply.
  HttpError read(const http::BodyFraming& framing, std::string_view early, BodyTarget& target,
                 bool& leftover);

 private:
  HttpError readLength(std::uint64_t length, std::string_view early, BodyTarget& target,
                       bool& leftover);
  HttpError readChunked(std::string_view early, BodyTarget& target, bool& leftover);
  HttpError readUntilClose(std::string_view early, BodyTarget& target);
  Receipt receive(std::uint64_t max) {
    return source_.receive(
        block_.first(static_cast<std::size_t>(std::min<std::uint64_t>(max, block_.size()))));
  }
  std::string_view received(const Receipt& r) const { return {block_.data(), r.size}; }

  ByteSource& source_;
  std::span<char> block_;
};

}  // namespace pelmora::net
