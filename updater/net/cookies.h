// The HTTP client's in-memory cookie jar: keeps what Set-Cookie headers set for the life of
// the client and says which cookies go with a request. The time is always a parameter, so
// the jar reads no clock. Used on the client's (user-interface) thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

using CookieTime = std::chrono::sys_seconds;

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;               // lower case; the request host when no Domain attribute
  std::optional<std::string> path;  // absent: the cookie never applies
  bool secure = false;
  std::optional<CookieTime> expires;  // absent: lives as long as the jar
};

class CookieJar {
 public:
  // Most cookies held; storing one more drops the oldest.
  static constexpr std::size_t kMaxCookies = 64;
  // Longest lifetime a Max-Age may give (a larger one is cut to this).
  static constexpr std::chrono::seconds kMaxAge{std::chrono::days{400}};

  // Takes one Set-Cookie header value received from `host` (name or address, no port) at
  // `now`: stores it, replaces the cookie with the same name, domain and path, or removes
  // that cookie when the new one has already expired. Unreadable values, and values with a
  // control byte other than tab, are ignored.
  void store(std::string_view setCookie, std::string_view host, CookieTime now);

  // The Cookie header value for a request to `host` (no port) and `path` at `now`:
  // name=value of every cookie that applies, joined by "; "; empty when none applies.
  std::string header(std::string_view host, std::string_view path, CookieTime now) const;

  // Every cookie held, in the order first stored.
  const std::vector<Cookie>& cookies() const { return cookies_; }

 private:
  std::vector<Cookie> cookies_;
};

// The date of an Expires attribute (RFC 6265 section 5.1.1), or nothing when unreadable.
std::optional<CookieTime> parseCookieDate(std::string_view text);

}  // namespace pelmora
