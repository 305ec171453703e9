#include "image/versiontext.h"

#include <cstdlib>

#include "base/strparse.h"

namespace pelmora {

std::string_view trimVersionReply(std::string_view reply) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (reply.starts_with(bom)) reply.remove_prefix(bom.size());
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = reply.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = reply.find_last_not_of(blanks);
  return reply.substr(first, last - first + 1);
}

std::optional<Version> parseVersion(std::string_view text) {
  Version version;
  std::size_t index = 0;
  while (true) {
    if (index == version.parts.size()) return std::nullopt;
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // At most five digits: anything longer is out of range anyway, and the reader would
    // otherwise accept leading zeros without bound.
    if (part.empty() || part.size() > 5) return std::nullopt;
    const auto value = str::decimalValue(part, 0xFFFF);
    if (!value) return std::nullopt;
    version.parts[index++] = static_cast<std::uint16_t>(*value);
    if (dot == std::string_view::npos) return version;
    text.remove_prefix(dot + 1);
  }
}

std::string sizeText(std::int64_t bytes, std::string_view decimalPoint) {
  constexpr std::int64_t kMiB = 1048576;
  const bool megabytes = bytes >= kMiB;
  const std::int64_t unit = megabytes ? kMiB : 1024;
  // Hundredths of the unit, rounded half away from zero in exact integer arithmetic: binary
  // floating point would round the ties (0.125 KB for 128 bytes) the other way.
  const std::int64_t scaled = bytes * 100;
  std::int64_t hundredths = scaled / unit;
  if (2 * std::llabs(scaled % unit) >= unit) hundredths += scaled < 0 ? -1 : 1;
  std::string text = "(";
  if (hundredths < 0) text += '-';
  const std::int64_t magnitude = std::llabs(hundredths);
  text += std::to_string(magnitude / 100);
  text += decimalPoint;
  const auto cents = magnitude % 100;
  if (cents < 10) text += '0';
  text += std::to_string(cents);
  text += megabytes ? "MB)" : "KB)";
  return text;
}

}  // namespace pelmora
