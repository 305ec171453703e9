// Small text helpers shared by every parser of server input (the reply head, cookies, the
// version reply, the host setting): ASCII classes and letter case, blank trimming, and one
// overflow-checked decimal number reader. Pure functions over views; ASCII only, whatever
// the locale says, since the texts they read are protocol texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::str {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A space or a horizontal tab: what HTTP calls optional white space.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII capital letters made small.
std::string toLower(std::string_view s);

// `s` without the blanks at either end.
std::string_view trimBlanks(std::string_view s);

// Letter-case-blind equality of ASCII texts.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The decimal digits at the start of a text, read as one number.
struct Decimal {
  std::uint64_t value = 0;  // the number, or the reader's `max` when it is larger
  std::size_t digits = 0;   // how many digits there were (all of them, however many)
  bool overflow = false;    // the number is larger than `max`
};

// Reads every decimal digit at the start of `text` (none: zero digits). A number past `max`
// reads as `max` with `overflow` set; no digit string, however long, wraps around.
Decimal leadingDecimal(std::string_view text,
                       std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// `text` as a decimal number when it is nothing but digits (at least one) and at most `max`.
std::optional<std::uint64_t> decimalValue(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace pelmora::str
