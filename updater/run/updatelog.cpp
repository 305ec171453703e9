#include "run/updatelog.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "system/appendfile.h"

namespace pelmora {

UpdateLog::UpdateLog(std::filesystem::path folder, std::filesystem::path fallback)
    : folders_{std::move(folder), std::move(fallback)} {}

void UpdateLog::write(std::string_view event) noexcept {
  try {
    const std::string line = timeStamp(localNow()) + ' ' + logSafe(event) + '\n';
    // The first place is tried for every line: a moment's refusal (a scanner holding the
    // file) must not send the rest of the run elsewhere.
    for (int i = 0; i < 2; ++i) {
      const std::filesystem::path& folder = folders_[i];
      if (folder.empty()) continue;
      std::error_code ignored;
      if (i > 0) std::filesystem::create_directories(folder, ignored);
      const std::filesystem::path file = folder / kFileName;
      if (append(file, line)) {
        file_ = file;
        return;
      }
    }
  } catch (...) {  // out of memory, or a path the system won't convert: the line is dropped
  }
}

bool UpdateLog::append(const std::filesystem::path& file, const std::string& line) {
  {
    AppendFile out(file);
    if (!out.ok()) return false;
    if (out.size() + line.size() <= kMaxSize) return out.append(line);
  }  // closed before its name moves: Windows renames no file held open without delete sharing
  std::error_code error;
  std::filesystem::path older = file;
  older += ".1";
  // A rename moves whatever stands under the name, a link as a link, and replaces whatever
  // stands under the older one the same way: neither is followed.
  std::filesystem::rename(file, older, error);
  if (error) {
    // A rename over an existing file isn't allowed everywhere: the older one goes first.
    std::filesystem::remove(older, error);
    std::filesystem::rename(file, older, error);
  }
  // A file that can't be turned over (another process holds it) takes no more: the line goes
  // to the next place rather than past the bound.
  if (error) return false;
  AppendFile out(file);
  return out.ok() && out.append(line);
}

std::string timeStamp(const LocalTime& t) {
  const int offset = t.utcOffsetMinutes < 0 ? -t.utcOffsetMinutes : t.utcOffsetMinutes;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                t.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The code point of the well-formed sequence `s` (utf8Length() bytes long).
char32_t codePoint(std::string_view s) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[0]) & kLeadBits[s.size()];
  for (std::size_t i = 1; i < s.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// Characters that a viewer or a terminal acts on rather than shows: the C0 and C1 controls
// (line ends, NEL, a terminal's CSI and OSC), the line and paragraph separators, and the
// bidirectional formatting characters (Unicode's Bidi_Control), which can show the text after
// them reversed or moved, so that a line reads as something it doesn't say.
bool actedOn(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string logSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8Length(text);
    if (length != 0 && !actedOn(codePoint(text.substr(0, length)))) {
      safe.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    // Each byte of a character acted on, or the one byte that starts no character.
    const std::size_t bytes = std::max<std::size_t>(length, 1);
    for (std::size_t i = 0; i < bytes; ++i) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
      safe += escaped;
    }
    text.remove_prefix(bytes);
  }
  return safe;
}

std::string pathText(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
  } catch (...) {  // a Windows name with a lone surrogate has no UTF-8 form
    return "(a folder whose name is not Unicode)";
  }
}

}  // namespace pelmora
