/*
 * Turns the text of an offer into an Offer and back. parseOffer takes the lines in one fixed order
 * through LineReader, hands each value to a strict check and stops at the first failure, so no
 * half-filled offer gets out. offerBody writes the same lines in the same order, and offerText
 * adds the signature line. offerSignedPart cuts a text where that line starts. Times are seconds
 * since 1970, converted by integer calendar arithmetic that works in eras of 400 years.
 */
#include "image/offer.h"

#include <algorithm>

#include "base/base64.h"
#include "base/strparse.h"
#include "image/versiontext.h"

namespace pelmora {

namespace {

constexpr std::string_view kFirstLine = "Pelmora update offer 1";
// Shared by parseOffer, offerSignedPart and offerText, so that all three agree on where the signed
// bytes end.
constexpr std::string_view kSignatureKey = "signature";
// A digit's position is its value. Reading and writing both use this table, so upper-case digits
// are refused.
constexpr std::string_view kHex = "0123456789abcdef";

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, in integers only: the
// C library's timegm is missing on some of the platforms we build for, and mktime reads the
// local zone. Years are counted from March, so that the leap day ends a year.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year that began the March before: 1970-01-01 is counted in
  // 1969.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 as its year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);            // 0 to 399
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
  // so on.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01:
  // 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);  // 0 to 146096
  // The corrections take out the leap days, so that dividing by 365 doesn't run a year ahead. Day
  // 1460 is the first leap day of an era: (1460 - 1) / 365 gives year 3, where 1460 / 365 would
  // give 4.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Undoes the month formula of daysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31 gives
  // 157 / 153 = 1, April.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
  return {year, month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// 2000-03-01 starts an era and the leap day before it ends one, so these two checks cover both
// sides of the boundary.
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(11016).month == 2 && civilFromDays(11016).day == 29);

constexpr bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, since it indexes the table; parseOfferTime tests that first.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Exactly `count` decimal digits, read as one number.
std::optional<unsigned> fixedDigits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  // The range isn't checked here: parseOfferTime has already made sure of 20 characters, and its
  // longest field has four digits, which can't overflow.
  for (std::size_t i = at; i < at + count; ++i) {
    if (!str::isDigit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Pads with zeros to `width` but never cuts a longer number. The sign comes before the zeros and
// isn't counted: 7 at width 2 is "07", -5 at width 4 is "-0005".
void appendDigits(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::optional<std::uint64_t> parseLength(std::string_view text, std::string& why) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), str::isDigit)) {
    why = "length is not a decimal number";
    return std::nullopt;
  }
  // "0" passes but "007" doesn't, which keeps one spelling for each length.
  if (text.size() > 1 && text[0] == '0') {
    why = "length has a leading zero";
    return std::nullopt;
  }
  const auto value = str::decimalValue(text);
  if (!value) why = "length is larger than 18446744073709551615";
  return value;
}

std::optional<std::array<std::uint8_t, 32>> parseSha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto nibble = kHex.find(text[i]);
    if (nibble == std::string_view::npos) return std::nullopt;
    // The first digit of a pair is shifted up when the second arrives: "a7" gives 10, then 10 << 4
    // | 7 = 167.
    digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] << 4 | nibble);
  }
  return digest;
}

// Strict base64 of exactly 64 bytes: padded, and the one text that encodes those bytes (the
// unused bits of the last character zero), so that an offer has a single spelling.
std::optional<std::array<std::uint8_t, 64>> parseSignature(std::string_view text) {
  const auto bytes = base64Decode(text);
  std::array<std::uint8_t, 64> signature{};
  // The last of the 64 bytes stands alone in its group, whose second character carries only 2 of
  // its 6 bits. Encoding back and comparing accepts just one of the 16 characters that could stand
  // there.
  if (!bytes || bytes->size() != signature.size() || base64Encode(*bytes) != text)
    return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

// Bytes above 127 fail whether char is signed (below the blank) or unsigned (above '~').
bool isProductCharacter(char c) { return c > ' ' && c <= '~'; }

// Reads the lines of an offer one after another, with the line number for the reason.
class LineReader {
 public:
  LineReader(std::string_view bytes, std::string* why) : rest_(bytes), why_(why) {}

  // The next line without its LF, or nothing (with the reason) when there is none.
  std::optional<std::string_view> next() {
    // Counted before anything can fail, so that the reason names the line being looked for, even a
    // missing one.
    ++number_;
    if (rest_.empty()) return fail("missing: the offer ends before it");
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos) return fail("does not end with LF");
    const auto line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') return fail("ends with CR LF, not LF alone");
    return line;
  }

  // The value of the next line, which must be "`key`: value".
  std::optional<std::string_view> value(std::string_view key) {
    auto line = next();
    if (!line) return std::nullopt;
    // starts_with goes first: it proves the line is at least as long as the key, without which
    // substr could throw.
    if (!line->starts_with(key) || line->substr(key.size(), 2) != ": ")
      return fail("does not start with \"" + std::string(key) + ": \"");
    line->remove_prefix(key.size() + 2);
    return line;
  }

  bool atEnd() const { return rest_.empty(); }
  unsigned number() const { return number_; }

  // Returns nullopt_t so that a caller can return the result as its own empty optional, whatever
  // the type.
  std::nullopt_t fail(const std::string& reason) const {
    if (why_) *why_ = "line " + std::to_string(number_) + ": " + reason;
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  std::string* why_;
  unsigned number_ = 0;
};

}  // namespace

std::optional<std::int64_t> parseOfferTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  const auto year = fixedDigits(text, 0, 4);
  const auto month = fixedDigits(text, 5, 2);
  const auto day = fixedDigits(text, 8, 2);
  const auto hour = fixedDigits(text, 11, 2);
  const auto minute = fixedDigits(text, 14, 2);
  const auto second = fixedDigits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // No leap second: the offer's times are written by a program from a clock that has none.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 ||
      *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  // 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  return daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 +
         *second;
}

std::string offerTime(std::int64_t secondsSince1970) {
  std::int64_t days = secondsSince1970 / kSecondsPerDay;
  std::int64_t seconds = secondsSince1970 % kSecondsPerDay;
  // Times before 1970 leave a negative remainder, so a day is borrowed: -1 becomes day -1, second
  // 86399, which is 1969-12-31T23:59:59Z.
  if (seconds < 0) {
    seconds += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  std::string text;
  appendDigits(text, date.year, 4);
  text += '-';
  appendDigits(text, date.month, 2);
  text += '-';
  appendDigits(text, date.day, 2);
  text += 'T';
  appendDigits(text, seconds / 3600, 2);
  text += ':';
  appendDigits(text, seconds / 60 % 60, 2);
  text += ':';
  appendDigits(text, seconds % 60, 2);
  text += 'Z';
  return text;
}

std::optional<Offer> parseOffer(std::string_view bytes, std::string* why) {
  if (bytes.size() > kMaxOfferSize) {
    if (why) *why = "larger than " + std::to_string(kMaxOfferSize) + " bytes";
    return std::nullopt;
  }
  LineReader lines(bytes, why);
  Offer offer;
  // parseLength needs a string to write to, while `why` may be null; fail() then adds the line
  // number.
  std::string reason;

  const auto first = lines.next();
  if (!first) return std::nullopt;
  if (*first != kFirstLine) return lines.fail("is not \"" + std::string(kFirstLine) + "\"");

  const auto product = lines.value("product");
  // The reader has already written the reason, so this and the like returns below add none.
  if (!product) return std::nullopt;
  if (product->empty() || product->size() > kMaxOfferProductSize ||
      !std::all_of(product->begin(), product->end(), isProductCharacter))
    return lines.fail("product is not 1 to " + std::to_string(kMaxOfferProductSize) +
                      " printable ASCII characters without blanks");
  offer.product = *product;

  const auto version = lines.value("version");
  if (!version) return std::nullopt;
  if (!parseVersion(*version)) return lines.fail("version is not a version number");
  // Kept as written, not normalised, so that offerBody gives back the very bytes that were signed.
  offer.version = *version;

  const auto lengthText = lines.value("length");
  if (!lengthText) return std::nullopt;
  const auto length = parseLength(*lengthText, reason);
  if (!length) return lines.fail(reason);
  offer.length = *length;

  const auto sha256Text = lines.value("sha256");
  if (!sha256Text) return std::nullopt;
  const auto sha256 = parseSha256(*sha256Text);
  if (!sha256) return lines.fail("sha256 is not 64 lower-case hex digits");
  offer.sha256 = *sha256;

  const auto issuedText = lines.value("issued");
  if (!issuedText) return std::nullopt;
  const auto issued = parseOfferTime(*issuedText);
  if (!issued) return lines.fail("issued is not a date YYYY-MM-DDTHH:MM:SSZ from 1970 to 9999");
  offer.issued = *issued;

  const auto expiresText = lines.value("expires");
  if (!expiresText) return std::nullopt;
  const auto expires = parseOfferTime(*expiresText);
  if (!expires)
    return lines.fail("expires is not a date YYYY-MM-DDTHH:MM:SSZ from 1970 to 9999");
  if (*expires <= offer.issued) return lines.fail("expires is not after issued");
  offer.expires = *expires;

  const auto signatureText = lines.value(kSignatureKey);
  if (!signatureText) return std::nullopt;
  const auto signature = parseSignature(*signatureText);
  if (!signature) return lines.fail("signature is not the base64 of 64 bytes");
  offer.signature = *signature;

  // The signature covers only what comes before its line, so anything after it, even a blank line,
  // would be unsigned.
  if (!lines.atEnd()) {
    if (why) *why = "text after line 8";
    return std::nullopt;
  }
  return offer;
}

std::string_view offerSignedPart(std::string_view bytes) {
  const std::string prefix = std::string(kSignatureKey) + ": ";
  // A signature line at the very start has no LF before it, so the search below would miss it;
  // nothing precedes it to sign.
  if (bytes.starts_with(prefix)) return {};
  // The LF in front ties the match to the start of a line.
  const auto at = bytes.find("\n" + prefix);
  if (at == std::string_view::npos) return {};
  // The LF that ends the last signed line is part of the signed bytes: "a\nsignature: x" gives
  // "a\n". The result points into `bytes`.
  return bytes.substr(0, at + 1);
}

// Checks nothing: the fields must already be ones parseOffer would accept, or the text won't read
// back. Each piece starts with the LF of the line before it, hence the lone LF at the end.
std::string offerBody(const Offer& offer) {
  std::string text;
  text += kFirstLine;
  text += "\nproduct: " + offer.product;
  text += "\nversion: " + offer.version;
  text += "\nlength: " + std::to_string(offer.length);
  text += "\nsha256: ";
  for (const std::uint8_t byte : offer.sha256) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  text += "\nissued: " + offerTime(offer.issued);
  text += "\nexpires: " + offerTime(offer.expires);
  text += '\n';
  return text;
}

// Writes the signature it finds and doesn't compute one, so `offer.signature` must be made over
// offerBody first.
std::string offerText(const Offer& offer) {
  return offerBody(offer) + std::string(kSignatureKey) + ": " +
         base64Encode(std::string_view(reinterpret_cast<const char*>(offer.signature.data()),
                                       offer.signature.size())) +
         "\n";
}

}  // namespace pelmora
