// The updater's record of its runs, for the user and the maker's support: PelmoraUpdate.log,
// UTF-8, one line per event, each stamped with the local date and time to the millisecond.
// The window says only that something failed; this says why. It holds no secret: callers
// write no header values, and every event is made one safe line.
//
// The record is a courtesy, never a condition: a line that can't be written is dropped, and
// nothing here throws or waits on anything but the file itself. Events are few (a handful per
// request), so each line is appended and closed at once, and survives a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "system/localclock.h"

namespace pelmora {

class UpdateLog {
 public:
  static constexpr char kFileName[] = "PelmoraUpdate.log";
  // Past this size the file becomes PelmoraUpdate.log.1, replacing the one before.
  static constexpr std::uintmax_t kMaxSize = 1024 * 1024;

  UpdateLog() = default;  // writes nowhere
  // Lines go to `folder`; when that can't be written, to `fallback` (made when missing); when
  // neither can, nowhere. An empty path is no place, and so is a folder whose log name is
  // anything but a regular file of one name (AppendFile).
  UpdateLog(std::filesystem::path folder, std::filesystem::path fallback);

  // Appends `event` as one line.
  void write(std::string_view event) noexcept;
  // The file the last line went to; empty when none has been written.
  const std::filesystem::path& file() const { return file_; }

 private:
  bool append(const std::filesystem::path& file, const std::string& line);

  std::filesystem::path folders_[2];
  std::filesystem::path file_;
};

// "2026-12-17 10:25:03.123 +08:00": the local time and its offset from UTC
std::string timeStamp(const LocalTime& time);

// `text` made safe for one line of a UTF-8 log: well-formed UTF-8 is kept; bytes that aren't
// UTF-8 and each byte of a character that a viewer or a terminal acts on (C0 and C1 controls,
// line ends among them, the line and paragraph separators, the bidirectional formatting
// characters) are written as \xNN, so that nothing from outside can start a line of its own,
// show a line reordered, run a terminal's command, or make the file unreadable. A backslash
// stays as it is: it breaks nothing, and a Windows path reads as it is written.
std::string logSafe(std::string_view text);

// A path as UTF-8 text; never throws.
std::string pathText(const std::filesystem::path& path);

}  // namespace pelmora
