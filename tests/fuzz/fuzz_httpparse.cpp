// Fuzz target for the reply parser, the cookie jar and the number reader under them. The first
// byte picks a piece size; the rest is a reply as the server would send it. Besides not
// crashing, the parser must give the same answer whether a chunked body comes whole or in
// pieces, a head must not change its mind when one more byte arrives, and the number reader
// must agree with the standard library's on every header value, under every limit. A
// Content-Range that reads must be in order and inside its complete length.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/strparse.h"
#include "net/cookies.h"
#include "net/httpparse.h"

using namespace pelmora;

namespace {

struct Decoded {
  http::Outcome outcome = http::Outcome::NeedMore;
  std::string body;
  std::size_t consumed = 0;
};

Decoded decode(std::string_view in, std::size_t piece) {
  Decoded result;
  http::ChunkDecoder decoder;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    std::string_view rest = in.substr(at, piece);
    while (!rest.empty()) {
      const http::ChunkStep step = http::decodeChunked(decoder, rest);
      if (step.consumed > rest.size() || step.data.size() > step.consumed) std::abort();
      result.body.append(step.data);
      result.consumed += step.consumed;
      rest.remove_prefix(step.consumed);
      result.outcome = step.outcome;
      if (step.outcome != http::Outcome::NeedMore) return result;
    }
  }
  return result;
}

// The number reader on the digits at the start of `text` against std::from_chars, whose
// overflow report says when the number is past 64 bits.
void checkDecimal(std::string_view text, std::uint64_t max) {
  const str::Decimal d = str::leadingDecimal(text, max);
  std::size_t digits = 0;
  while (digits < text.size() && str::isDigit(text[digits])) ++digits;
  if (d.digits != digits) std::abort();
  std::uint64_t exact = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, exact);
  const bool past64 = ec == std::errc::result_out_of_range;
  if (digits > 0 && !past64 && (ec != std::errc{} || end != text.data() + digits)) std::abort();
  const bool over = past64 || exact > max;
  if (d.overflow != over || d.value != (over ? max : exact)) std::abort();
  const auto whole = str::decimalValue(text, max);
  if (whole.has_value() != (digits > 0 && digits == text.size() && !over)) std::abort();
  if (whole && *whole != exact) std::abort();
}

void checkDecimal(std::string_view text) {
  for (std::uint64_t max : {std::numeric_limits<std::uint64_t>::max(),
                            std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                            std::uint64_t{65535}, std::uint64_t{0}})
    checkDecimal(text, max);
}

bool isFailure(http::Outcome o) { return o != http::Outcome::Done && o != http::Outcome::NeedMore; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  checkDecimal(reply);

  http::ReplyHead head;
  const http::HeadStep step = http::parseReplyHead(reply, head);
  if (!reply.empty()) {
    http::ReplyHead shorter;
    const http::HeadStep before = http::parseReplyHead(reply.substr(0, reply.size() - 1), shorter);
    if (before.outcome == http::Outcome::Done &&
        (step.outcome != http::Outcome::Done || step.consumed != before.consumed))
      std::abort();
    if (isFailure(before.outcome) && step.outcome != before.outcome) std::abort();
  }
  if (step.outcome != http::Outcome::Done) return 0;
  if (step.consumed > reply.size()) std::abort();

  (void)http::isSuccess(head);
  (void)http::wantsClose(head);
  (void)http::acceptsByteRanges(head);
  // The two readings of Content-Length agree wherever both read a number of digits alone.
  const std::int64_t length = http::contentLength(head);
  const std::int32_t length32 = http::contentLength32(head);
  if (length >= 0 && length <= std::numeric_limits<std::int32_t>::max() && length32 != length)
    std::abort();
  CookieJar jar;
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::seconds{0};
  for (const http::Header& header : head.headers) {
    checkDecimal(header.value);
    // A range that reads lies in order and inside its complete length.
    if (const auto range = http::parseContentRange(header.value))
      if (range->last < range->first || (range->complete && range->last >= *range->complete))
        std::abort();
    if (str::equalsIgnoreCase(header.name, "Set-Cookie"))
      jar.store(header.value, "example.com", now);
  }
  (void)jar.header("example.com", "/pelmora/pelmora.exe", now);

  const http::BodyFraming framing = http::decideFraming(head, false);
  if (framing.framing != http::Framing::Chunked) return 0;
  const std::string_view body = reply.substr(step.consumed);
  const Decoded whole = decode(body, body.size() + 1);
  const Decoded pieces = decode(body, piece);
  if (whole.outcome != pieces.outcome) std::abort();
  if (!isFailure(whole.outcome) && (whole.body != pieces.body || whole.consumed != pieces.consumed))
    std::abort();
  return 0;
}
