/*
 * Reads and writes files in binary mode, so bytes pass unchanged where text mode would translate
 * line ends, and looks up permission bits.
 */
#include "files.h"

#include <fstream>
#include <iterator>

namespace pelmora::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so an error that shows only then, such as a full disk,
  // still reaches the result below.
  out.close();
  return !out.fail();
}

bool writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return writeFile(path,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

unsigned modeOf(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return 0;
  // The mask is 07777, so the set-user-ID, set-group-ID and sticky bits are kept too.
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
}

}  // namespace pelmora::testing
