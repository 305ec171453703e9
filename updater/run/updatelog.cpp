#include "run/updatelog.h"

#include <cstdio>
#include <fstream>
#include <system_error>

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
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (!error && size + line.size() > kMaxSize) {
    std::filesystem::path older = file;
    older += ".1";
    std::filesystem::rename(file, older, error);
    if (error) {
      // A rename over an existing file isn't allowed everywhere: the older one goes first.
      std::filesystem::remove(older, error);
      std::filesystem::rename(file, older, error);
    }
    // A file that can't be turned over (another process holds it) takes no more: the line
    // goes to the next place rather than past the bound.
    if (error) return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return false;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::string timeStamp(const LocalTime& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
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

}  // namespace

std::string logSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    const std::size_t length = utf8Length(text);
    if (b == '\\') {
      safe += "\\\\";
    } else if (length == 0 || b < 0x20 || b == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      safe += escaped;
    } else {
      safe.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    text.remove_prefix(1);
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
