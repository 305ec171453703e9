// A file that a log appends to, opened so that nothing standing under its name can turn the
// writing elsewhere: never through a link, never a special file (a FIFO would hold the opening
// until a reader came, a device would take the bytes), never a file that has a second name
// somewhere else. Where the folder is one that others can write, each of these is a way to
// make the updater write, as whoever runs it, to a file of their choosing. One implementation
// per platform (appendfile_posix.cpp, appendfile_win32.cpp); used on the user-interface thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace pelmora {

class AppendFile {
 public:
  // Opens `path` to append, creating it when missing. ok() is false unless the name is a
  // regular file with one name (not a link, a folder or a special file) that could be opened.
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool ok() const { return impl_ != nullptr; }
  // The file's size as it was opened, taken from the open file and not from its name.
  std::uint64_t size() const { return size_; }
  // Writes `bytes` at the end of the file; false unless all of them were written.
  bool append(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t size_ = 0;
};

}  // namespace pelmora
