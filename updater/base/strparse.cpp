/*
 * Scans and compares ASCII text without changing it; trimBlanks returns a view into the caller's
 * characters, so they must outlive it.
 */
#include "base/strparse.h"

#include <algorithm>

namespace pelmora::str {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return toLower(x) == toLower(y);
         });
}

Decimal leadingDecimal(std::string_view text, std::uint64_t max) {
  Decimal d;
  for (char c : text) {
    if (!isDigit(c)) break;
    ++d.digits;
    // Digits past the overflow still count, since decimalValue compares the count with the text's
    // length.
    if (d.overflow) continue;
    // With max 255, "256" reaches value 25 and digit 6: 25 > (255 - 6) / 10 = 24, so it overflows.
    // Testing digit > max first keeps max - digit from wrapping.
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before it is formed: value * 10 + digit <= max.
    if (digit > max || d.value > (max - digit) / 10) {
      d.value = max;
      d.overflow = true;
    } else {
      d.value = d.value * 10 + digit;
    }
  }
  return d;
}

std::optional<std::uint64_t> decimalValue(std::string_view text, std::uint64_t max) {
  const Decimal d = leadingDecimal(text, max);
  if (d.digits == 0 || d.digits != text.size() || d.overflow) return std::nullopt;
  return d.value;
}

}  // namespace pelmora::str
