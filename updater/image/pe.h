// The layout of a PE/COFF image (PE32 or PE32+) as far as the updater needs it: the headers,
// the data directories and the section table, all checked against the file's size.
// Pure over bytes; used by the version reader and the signature check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelmora {

class ImageReader;  // imagereader.h

// The PE headers through the section table must lie in this first part of the file (real
// images have them in the first 4 KiB); nothing past it is read to find them.
inline constexpr std::size_t kMaxPeHeadersSize = std::size_t{64} << 10;

struct PeDataDirectory {
  std::uint32_t address = 0;  // an RVA, except for the security directory (a file offset)
  std::uint32_t size = 0;
};

struct PeSection {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawOffset = 0;  // PointerToRawData
  std::uint32_t rawSize = 0;    // SizeOfRawData
};

inline constexpr std::size_t kPeSecurityDirectory = 4;
inline constexpr std::size_t kPeResourceDirectory = 2;

struct PeLayout {
  bool pe32plus = false;
  std::uint32_t sizeOfHeaders = 0;           // as stored; not checked against the file size
  std::size_t checksumOffset = 0;            // file offset of the optional header's CheckSum
  std::size_t dataDirectoriesOffset = 0;     // file offset of the first data directory entry
  std::uint32_t numberOfDirectories = 0;     // NumberOfRvaAndSizes, as bounded by the header
  std::vector<PeDataDirectory> directories;  // numberOfDirectories entries
  std::vector<PeSection> sections;           // in section-table order

  // File offset of the security directory entry, when the image has one.
  std::optional<std::size_t> securityEntryOffset() const;
  // File offset of the byte at `rva` with at least `length` bytes of raw data behind it
  // inside one section whose raw data lies wholly inside the file, or nothing.
  std::optional<std::uint64_t> rvaToOffset(std::uint32_t rva, std::uint32_t length,
                                           std::uint64_t fileSize) const;
};

// Parses the DOS header, PE signature, COFF header, optional header, data directories and
// section table. Nothing when any of them is missing, truncated or inconsistent. Sections'
// raw data may lie past the end of `image`; rvaToOffset refuses such sections.
std::optional<PeLayout> parsePe(std::span<const std::uint8_t> image);

// parsePe over the file's first kMaxPeHeadersSize bytes.
std::optional<PeLayout> parsePeHeaders(const ImageReader& file);

}  // namespace pelmora
