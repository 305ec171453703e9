/*
 * Drives one reply body from the connection to its target. The framing picks one of three loops;
 * each opens the target first, delivers the bytes that came with the head, then alternates
 * receives and deliveries until its own end condition holds. Received bytes are views into the one
 * block that the next receive overwrites, so a target must use or copy them before its deliver
 * returns. The first failure, whether of target, decoder or connection, ends the body and is
 * returned.
 */
#include "net/httpbody.h"

namespace pelmora::net {

// Both kinds of close count as early here; readUntilClose handles them itself before it calls
// this.
HttpError incomplete(const Receipt& r) {
  switch (r.what) {
    case Received::Eof:
    case Received::Truncated:
      return HttpError::Closed;
    case Received::Timeout:
      return r.expired;
    case Received::Data:
    case Received::Reset:
    case Received::Failed:
      break;
  }
  return HttpError::Receive;
}

// NeedMore maps to None because running out of input is no failure: the caller just receives more.
HttpError fromParse(http::Outcome outcome) {
  switch (outcome) {
    case http::Outcome::Done:
    case http::Outcome::NeedMore:
      return HttpError::None;
    case http::Outcome::LineTooLong:
      return HttpError::LineTooLong;
    case http::Outcome::TooManyHeaders:
      return HttpError::TooManyHeaders;
    case http::Outcome::ChunkSizeTooLong:
      return HttpError::ChunkSizeTooLong;
    case http::Outcome::ChunkExtensionTooLarge:
      return HttpError::ChunkExtensionTooLarge;
    case http::Outcome::TrailerTooLarge:
      return HttpError::TrailerTooLarge;
    case http::Outcome::Malformed:
      return HttpError::Malformed;
  }
  return HttpError::Malformed;
}

HttpError BodyReader::read(const http::BodyFraming& framing, std::string_view early,
                           BodyTarget& target, bool& leftover) {
  leftover = false;
  switch (framing.framing) {
    case http::Framing::None:
      leftover = !early.empty();
      return target.beginEmpty();
    case http::Framing::Length:
      return readLength(framing.length, early, target, leftover);
    case http::Framing::Chunked:
      return readChunked(early, target, leftover);
    case http::Framing::UntilClose:
      // Takes no leftover: whatever comes before the close belongs to the body, so the flag stays
      // false.
      return readUntilClose(early, target);
  }
  return HttpError::Malformed;
}

HttpError BodyReader::readLength(std::uint64_t length, std::string_view early, BodyTarget& target,
                                 bool& leftover) {
  if (HttpError e = target.begin(static_cast<std::int64_t>(length)); e != HttpError::None)
    return e;
  // The minimum is taken in 64 bits, so narrowing can't cut a huge length. With length 10 and 14
  // early bytes, 10 are delivered, leftover is set and the loop never runs.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length));
  leftover = early.size() > first;
  if (HttpError e = target.deliver(early.substr(0, first)); e != HttpError::None) return e;
  target.tell();
  std::uint64_t count = first;
  while (count < length) {
    // Asking only for the remainder keeps the next reply's bytes out of this body, so leftover can
    // come only from the early bytes.
    const Receipt r = receive(length - count);
    if (r.what != Received::Data) return incomplete(r);
    if (HttpError e = target.deliver(received(r)); e != HttpError::None) return e;
    count += r.size;
    target.tell();
  }
  return HttpError::None;
}

// One body of unknown length, however many chunks carry it (RFC 9112 section 7.1).
HttpError BodyReader::readChunked(std::string_view early, BodyTarget& target, bool& leftover) {
  if (HttpError e = target.begin(-1); e != HttpError::None) return e;
  http::ChunkDecoder decoder;
  // One input may hold several chunks or part of one; the decoder carries its state between calls.
  auto decode = [&](std::string_view in) -> HttpError {
    while (!in.empty() && decoder.state != http::ChunkDecoder::State::Done) {
      const http::ChunkStep step = http::decodeChunked(decoder, in);
      if (step.outcome != http::Outcome::Done && step.outcome != http::Outcome::NeedMore)
        return fromParse(step.outcome);
      if (HttpError e = target.deliver(step.data); e != HttpError::None) return e;
      in.remove_prefix(step.consumed);
    }
    // Input remains here only if the decoder reached Done before using it up.
    leftover = !in.empty();
    target.tell();
    return HttpError::None;
  };
  if (HttpError e = decode(early); e != HttpError::None) return e;
  // Skipped when the early bytes already held the whole body.
  while (decoder.state != http::ChunkDecoder::State::Done) {
    const Receipt r = receive(block_.size());
    if (r.what != Received::Data) return incomplete(r);
    if (HttpError e = decode(received(r)); e != HttpError::None) return e;
  }
  return HttpError::None;
}

HttpError BodyReader::readUntilClose(std::string_view early, BodyTarget& target) {
  if (HttpError e = target.begin(-1); e != HttpError::None) return e;
  if (HttpError e = target.deliver(early); e != HttpError::None) return e;
  target.tell();
  for (;;) {
    const Receipt r = receive(block_.size());
    if (r.what == Received::Eof) return HttpError::None;
    // Only close_notify proves that the close is the server's and the body whole: a
    // connection cut by anyone else on the path would otherwise pass for the end.
    if (r.what == Received::Truncated) return HttpError::TlsTruncated;
    if (r.what != Received::Data) return incomplete(r);
    if (HttpError e = target.deliver(received(r)); e != HttpError::None) return e;
    target.tell();
  }
}

}  // namespace pelmora::net
