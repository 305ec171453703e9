// The texts the update check works with: version numbers as the server and the installed
// program give them, and the size of the offered download as the status row shows it.
// Pure functions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// A version of one to four parts; missing trailing parts count as 0, so 1.2 == 1.2.0.0.
struct Version {
  std::array<std::uint16_t, 4> parts{};
  auto operator<=>(const Version&) const = default;
};

// The version reply without surrounding blanks, tabs, CR and LF and without a leading UTF-8
// byte-order mark.
std::string_view trimVersionReply(std::string_view reply);

// One to four dot-separated decimal numbers from 0 to 65535 and nothing else, or nothing.
std::optional<Version> parseVersion(std::string_view text);

// The size text of the status row, such as "(1.50MB)" or "(0.13KB)": KB below 1048576 bytes,
// MB from there, two decimals rounded half away from zero, `decimalPoint` between the units
// and the decimals. A negative (unknown) size shows as (0.00KB).
std::string sizeText(std::int64_t bytes, std::string_view decimalPoint = ".");

}  // namespace pelmora
