// A file that the checks read a range at a time instead of holding it whole: its size, and a
// read of any range of it. The PE reader and the signature check ask only for bounded pieces
// (the headers, the certificate table, the version resource, blocks of what the hash covers),
// so a file near the download cap is checked in a 32-bit process as in a 64-bit one. Over
// bytes in memory for the parsers' tests and fuzzers; over an open file in the updater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace pelmora {

class ImageReader {
 public:
  // Fills `into` with the bytes at `offset`; false when it can't. Called only with ranges
  // inside the size.
  using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

  ImageReader(std::uint64_t size, ReadAt readAt) : size_(size), readAt_(std::move(readAt)) {}
  // Over bytes in memory, which must outlive the reader.
  explicit ImageReader(std::span<const std::uint8_t> bytes);

  std::uint64_t size() const { return size_; }
  // Fills `into` from `offset`; false when the range isn't wholly inside the file or the read
  // fails.
  bool read(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // `length` bytes from `offset`, or nothing (as read()).
  std::optional<std::vector<std::uint8_t>> bytes(std::uint64_t offset, std::size_t length) const;

 private:
  std::uint64_t size_;
  ReadAt readAt_;
};

}  // namespace pelmora
