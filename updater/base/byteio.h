// The one checked little-endian reader used for every field of a file the updater parses.
// Bounds are checked with widened arithmetic, bytes are copied, never cast in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace pelmora {

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
constexpr bool inBounds(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

template <typename T>
std::optional<T> readLe(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  static_assert(sizeof(T) <= 8);
  if (!inBounds(bytes.size(), offset, sizeof(T))) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= std::uint64_t{bytes[static_cast<std::size_t>(offset) + i]} << (8 * i);
  return static_cast<T>(value);
}

inline std::optional<std::uint16_t> readU16(std::span<const std::uint8_t> b, std::uint64_t off) {
  return readLe<std::uint16_t>(b, off);
}
inline std::optional<std::uint32_t> readU32(std::span<const std::uint8_t> b, std::uint64_t off) {
  return readLe<std::uint32_t>(b, off);
}
inline std::optional<std::uint64_t> readU64(std::span<const std::uint8_t> b, std::uint64_t off) {
  return readLe<std::uint64_t>(b, off);
}

// The `length` bytes at `offset`, or nothing when they don't all lie inside `bytes`.
inline std::optional<std::span<const std::uint8_t>> sliceAt(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
  if (!inBounds(bytes.size(), offset, length)) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace pelmora
