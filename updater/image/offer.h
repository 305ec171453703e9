// The offer: a short text the maker signs that names the file on the server (its version, size
// and SHA-256) and how long the claim "nothing newer than this" holds. The updater reads it
// beside the version text, and pelmora-release writes it, both through this one format.
// Pure functions over bytes; the signature itself is checked in offersignature.h.
//
// The file is exactly these eight lines, each ended by one LF (the last one too), with one
// space after each colon and no other blanks, ASCII only, at most kMaxOfferSize bytes:
//
//   Pelmora update offer 1
//   product: Pelmora.exe
//   version: 1.0.0.4
//   length: 20971520
//   sha256: <64 lower-case hex digits>
//   issued: 2026-12-17T10:00:00Z
//   expires: 2027-01-16T10:00:00Z
//   signature: <base64 of the 64-byte Ed25519 signature of every byte before this line>
//
// There is one way to write each offer: a text that parses is the text offerText writes back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// How far ahead of a computer's clock an offer may have been issued and still say "nothing
// newer": clocks of makers' servers and users' computers are a little apart, not a day.
inline constexpr std::int64_t kOfferClockSlack = 24 * 60 * 60;
// The largest offer: a longer text is no offer, and a longer reply is refused.
inline constexpr std::size_t kMaxOfferSize = 4096;
// The longest product name (printable ASCII without blanks).
inline constexpr std::size_t kMaxOfferProductSize = 255;

struct Offer {
  std::string product;  // the file's name, "Pelmora.exe"
  std::string version;  // as written, a valid version text (image/versiontext.h)
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::int64_t issued = 0;  // seconds since 1970-01-01T00:00:00Z
  std::int64_t expires = 0;  // later than `issued`
  std::array<std::uint8_t, 64> signature{};
  bool operator==(const Offer&) const = default;
};

// The offer in `bytes`, or nothing with a short English reason in `why` (such as "line 4:
// length is not a decimal number") when the text is not exactly an offer as above. Dates
// are real UTC calendar dates from 1970 to 9999 (seconds 00 to 59), and `expires` is after
// `issued`.
std::optional<Offer> parseOffer(std::string_view bytes, std::string* why = nullptr);

// The bytes the signature covers: everything before the first line that starts with
// "signature: " (empty when no line does). Of a text parseOffer accepts, its first seven lines.
std::string_view offerSignedPart(std::string_view bytes);

// The first seven lines of `offer`'s text, each ended by LF: what its maker signs.
std::string offerBody(const Offer& offer);
// The whole text of `offer`: offerBody followed by its signature line.
std::string offerText(const Offer& offer);

// A digest as the offer writes it: 64 lower-case hex digits.
std::string offerDigestText(const std::array<std::uint8_t, 32>& digest);

// A time as the offer writes it, "2026-12-17T10:00:00Z" (UTC). Meant for times from 1970 to
// 9999, which are the ones parseOfferTime reads back.
std::string offerTime(std::int64_t secondsSince1970);
// The time a "YYYY-MM-DDTHH:MM:SSZ" text names, or nothing when it is anything else or not a
// real date from 1970 to 9999.
std::optional<std::int64_t> parseOfferTime(std::string_view text);

}  // namespace pelmora
