#include "net/cookies.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/strparse.h"

namespace pelmora {

namespace {

using str::toLower;
using str::trimBlanks;

// The part of `path` up to and including its last '/': the request's directory.
std::string_view directoryOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
}

// Leading digits of `s` as a number (at most `maxDigits` of them, at least `minDigits`),
// or -1. Trailing non-digits are allowed, as RFC 6265 section 5.1.1 asks.
int leadingNumber(std::string_view s, std::size_t minDigits, std::size_t maxDigits,
                  std::size_t* used = nullptr) {
  const str::Decimal d = str::leadingDecimal(s);
  if (d.digits < minDigits || d.digits > maxDigits) return -1;
  if (used != nullptr) *used = d.digits;
  return static_cast<int>(d.value);
}

// hh:mm:ss with one or two digits each.
bool parseTime(std::string_view token, int& h, int& m, int& s) {
  int* parts[3] = {&h, &m, &s};
  for (int k = 0; k < 3; ++k) {
    std::size_t used = 0;
    const int v = leadingNumber(token, 1, 2, &used);
    if (v < 0) return false;
    *parts[k] = v;
    token.remove_prefix(used);
    if (k < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  return true;
}

}  // namespace

std::optional<CookieTime> parseCookieDate(std::string_view text) {
  // RFC 6265 section 5.1.1: tokens split at delimiters; the first token that looks like a
  // time, a day, a month and a year, in any order, make the date.
  auto isDelimiter = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) ||
           (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
  };
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isDelimiter(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !isDelimiter(text[end])) ++end;
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;
    if (token.empty()) continue;
    int h = 0, m = 0, s = 0;
    if (!haveTime && parseTime(token, h, m, s)) {
      haveTime = true;
      hour = h;
      minute = m;
      second = s;
    } else if (!haveDay && leadingNumber(token, 1, 2) >= 0) {
      haveDay = true;
      day = leadingNumber(token, 1, 2);
    } else if (!haveMonth && token.size() >= 3 &&
               std::find(kMonths.begin(), kMonths.end(), toLower(token.substr(0, 3))) !=
                   kMonths.end()) {
      haveMonth = true;
      month =
          static_cast<int>(std::find(kMonths.begin(), kMonths.end(), toLower(token.substr(0, 3))) -
                           kMonths.begin() + 1);
    } else if (!haveYear && leadingNumber(token, 2, 4) >= 0) {
      haveYear = true;
      year = leadingNumber(token, 2, 4);
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

void CookieJar::store(std::string_view setCookie, std::string_view host, CookieTime now) {
  // Name and value go back out in our Cookie header, so a control byte (CR or LF above all)
  // would let the server write header lines of its own: such a cookie is ignored whole, as
  // RFC 6265bis section 5.6 asks.
  const bool control = std::any_of(setCookie.begin(), setCookie.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
  if (control) return;
  // RFC 6265 section 5.2: the name=value pair up to the first ';', then attributes.
  std::string_view rest = setCookie;
  const std::string_view pair = rest.substr(0, rest.find(';'));
  rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie cookie;
  cookie.name = std::string(trimBlanks(pair.substr(0, eq)));
  cookie.value = std::string(trimBlanks(pair.substr(eq + 1)));
  if (cookie.name.empty()) return;
  cookie.domain = toLower(host);

  std::optional<CookieTime> expires;
  std::optional<CookieTime> maxAgeExpires;
  while (!rest.empty()) {
    const std::string_view attribute = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), attribute.size() + 1));
    const std::size_t aeq = attribute.find('=');
    const std::string_view key = trimBlanks(attribute.substr(0, aeq));
    const std::string_view value =
        aeq == std::string_view::npos ? std::string_view{} : trimBlanks(attribute.substr(aeq + 1));
    if (str::equalsIgnoreCase(key, "Domain")) {
      if (!value.empty()) cookie.domain = toLower(value);
    } else if (str::equalsIgnoreCase(key, "Path")) {
      // An empty Path is treated as none, so such a cookie never applies either.
      if (!value.empty())
        cookie.path = std::string(value);
      else
        cookie.path.reset();
    } else if (str::equalsIgnoreCase(key, "Secure")) {
      cookie.secure = true;
    } else if (str::equalsIgnoreCase(key, "Expires")) {
      if (auto date = parseCookieDate(value)) expires = date;
    } else if (str::equalsIgnoreCase(key, "Max-Age")) {
      std::string_view digits = value;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (negative) digits.remove_prefix(1);
      // Saturates at the longest age kept.
      const str::Decimal d =
          str::leadingDecimal(digits, static_cast<std::uint64_t>(kMaxAge.count()));
      if (d.digits == 0 || d.digits != digits.size()) continue;
      const auto seconds = static_cast<std::int64_t>(d.value);
      maxAgeExpires =
          (negative || seconds == 0) ? CookieTime::min() : now + std::chrono::seconds{seconds};
    }
  }
  // Max-Age wins over Expires (RFC 6265 section 5.3).
  cookie.expires = maxAgeExpires ? maxAgeExpires : expires;

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  const bool expired = cookie.expires && *cookie.expires <= now;
  if (same != cookies_.end()) {
    if (expired)
      cookies_.erase(same);
    else
      *same = std::move(cookie);
    return;
  }
  if (expired) return;
  if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
  cookies_.push_back(std::move(cookie));
}

std::string CookieJar::header(std::string_view host, std::string_view path, CookieTime now) const {
  const std::string lowerHost = toLower(host);
  const std::string_view directory = directoryOf(path);
  std::string result;
  for (const Cookie& cookie : cookies_) {
    if (cookie.value.empty() || cookie.secure || !cookie.path) continue;
    if (cookie.expires && *cookie.expires <= now) continue;
    if (lowerHost.find(cookie.domain) == std::string::npos) continue;
    if (directory.substr(0, cookie.path->size()) != *cookie.path) continue;
    if (!result.empty()) result += "; ";
    result += cookie.name;
    result += '=';
    result += cookie.value;
  }
  return result;
}

}  // namespace pelmora
