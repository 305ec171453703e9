// Whole-file reads and writes for the tests, on Linux and on Windows (where paths are UTF-16).
// A file's content is a std::string of its bytes, as the loopback servers take their replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pelmora::testing {

// The whole content of `path`; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path`, replacing what was there; false on any failure.
bool writeFile(const std::filesystem::path& path, std::string_view bytes);
bool writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The permission bits of `path` (following a link), as chmod takes them; 0 when it can't be read.
unsigned modeOf(const std::filesystem::path& path);

// `bytes` as the parsers take them.
inline std::span<const std::uint8_t> asBytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace pelmora::testing
