/*
 * Serves byte ranges of an image through one callback, checking each range against the size first.
 */
#include "image/imagereader.h"

#include <cstring>

namespace pelmora {

// Captures the span, not a copy, so the caller's bytes must outlive the reader.
ImageReader::ImageReader(std::span<const std::uint8_t> bytes)
    : size_(bytes.size()), readAt_([bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
        if (!into.empty())
          std::memcpy(into.data(), bytes.data() + static_cast<std::size_t>(offset), into.size());
        return true;
      }) {}

bool ImageReader::read(std::uint64_t offset, std::span<std::uint8_t> into) const {
  // Subtracting can't wrap as offset plus length could; of 100 bytes, offset 90 allows 10, not 11.
  if (offset > size_ || into.size() > size_ - offset) return false;
  return into.empty() || readAt_(offset, into);
}

std::optional<std::vector<std::uint8_t>> ImageReader::bytes(std::uint64_t offset,
                                                            std::size_t length) const {
  // Checked before allocating, so an oversized length costs no memory.
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  if (!read(offset, out)) return std::nullopt;
  return out;
}

}  // namespace pelmora
