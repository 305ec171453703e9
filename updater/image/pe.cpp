#include "image/pe.h"

#include <algorithm>

#include "base/byteio.h"
#include "image/imagereader.h"

namespace pelmora {
namespace {

// Field positions from the PE/COFF format (Microsoft "PE Format", optional header and
// section table chapters).
constexpr std::uint64_t kDosHeaderSize = 64;
constexpr std::uint64_t kLfanewOffset = 0x3C;
constexpr std::uint64_t kPeSignatureSize = 4;
constexpr std::uint64_t kCoffHeaderSize = 20;
constexpr std::uint64_t kCoffNumberOfSections = 2;
constexpr std::uint64_t kCoffSizeOfOptionalHeader = 16;

constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
// Same position in PE32 and PE32+: the fields before them differ only in ImageBase/BaseOfData.
constexpr std::uint64_t kOptSizeOfHeaders = 60;
constexpr std::uint64_t kOptCheckSum = 64;
constexpr std::uint64_t kOptNumberOfRvaAndSizesPe32 = 92;
constexpr std::uint64_t kOptDirectoriesPe32 = 96;
constexpr std::uint64_t kOptNumberOfRvaAndSizesPe32Plus = 108;
constexpr std::uint64_t kOptDirectoriesPe32Plus = 112;
constexpr std::uint64_t kDataDirectorySize = 8;
// The format defines 16 directories; the loader ignores any count beyond them.
constexpr std::uint32_t kMaxDataDirectories = 16;

constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kSectionVirtualSize = 8;
constexpr std::uint64_t kSectionVirtualAddress = 12;
constexpr std::uint64_t kSectionSizeOfRawData = 16;
constexpr std::uint64_t kSectionPointerToRawData = 20;

}  // namespace

std::optional<std::size_t> PeLayout::securityEntryOffset() const {
  if (numberOfDirectories <= kPeSecurityDirectory) return std::nullopt;
  return dataDirectoriesOffset + kPeSecurityDirectory * kDataDirectorySize;
}

std::optional<std::uint64_t> PeLayout::rvaToOffset(std::uint32_t rva, std::uint32_t length,
                                                   std::uint64_t fileSize) const {
  for (const PeSection& s : sections) {
    if (rva < s.virtualAddress) continue;
    const std::uint64_t inSection = std::uint64_t{rva} - s.virtualAddress;
    // Bytes past VirtualSize are not part of the section in memory; bytes past SizeOfRawData
    // are zero fill that has no file offset. A zero VirtualSize means "SizeOfRawData".
    const std::uint64_t extent = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (inSection >= extent) continue;
    if (inSection + length > extent || inSection + length > s.rawSize) return std::nullopt;
    // A section whose raw data runs past the end of the file makes the image unloadable, so
    // none of its bytes count, not only the missing ones.
    if (!inBounds(fileSize, s.rawOffset, s.rawSize)) return std::nullopt;
    return std::uint64_t{s.rawOffset} + inSection;
  }
  return std::nullopt;
}

std::optional<PeLayout> parsePe(std::span<const std::uint8_t> image) {
  if (image.size() < kDosHeaderSize) return std::nullopt;
  if (image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  const auto lfanew = readU32(image, kLfanewOffset);
  if (!lfanew) return std::nullopt;

  const std::uint64_t peOffset = *lfanew;
  if (!inBounds(image.size(), peOffset, kPeSignatureSize + kCoffHeaderSize)) return std::nullopt;
  const std::uint8_t signature[4] = {'P', 'E', 0, 0};
  if (std::memcmp(image.data() + peOffset, signature, sizeof signature) != 0) return std::nullopt;

  const std::uint64_t coff = peOffset + kPeSignatureSize;
  const std::uint16_t numberOfSections = *readU16(image, coff + kCoffNumberOfSections);
  const std::uint16_t sizeOfOptionalHeader = *readU16(image, coff + kCoffSizeOfOptionalHeader);
  const std::uint64_t opt = coff + kCoffHeaderSize;
  if (!inBounds(image.size(), opt, sizeOfOptionalHeader)) return std::nullopt;

  const auto magic = readU16(image, opt);
  if (!magic) return std::nullopt;
  PeLayout layout;
  std::uint64_t countField = 0;
  std::uint64_t directories = 0;
  if (*magic == kMagicPe32) {
    countField = kOptNumberOfRvaAndSizesPe32;
    directories = kOptDirectoriesPe32;
  } else if (*magic == kMagicPe32Plus) {
    layout.pe32plus = true;
    countField = kOptNumberOfRvaAndSizesPe32Plus;
    directories = kOptDirectoriesPe32Plus;
  } else {
    return std::nullopt;
  }
  // Everything read from here on must lie inside SizeOfOptionalHeader, not merely the file:
  // the section table starts right after it.
  if (sizeOfOptionalHeader < directories) return std::nullopt;
  const std::uint32_t count = *readU32(image, opt + countField);
  layout.numberOfDirectories = count < kMaxDataDirectories ? count : kMaxDataDirectories;
  if (std::uint64_t{layout.numberOfDirectories} * kDataDirectorySize >
      sizeOfOptionalHeader - directories)
    return std::nullopt;

  layout.sizeOfHeaders = *readU32(image, opt + kOptSizeOfHeaders);
  layout.checksumOffset = static_cast<std::size_t>(opt + kOptCheckSum);
  layout.dataDirectoriesOffset = static_cast<std::size_t>(opt + directories);
  layout.directories.reserve(layout.numberOfDirectories);
  for (std::uint32_t i = 0; i < layout.numberOfDirectories; ++i) {
    const std::uint64_t entry = opt + directories + i * kDataDirectorySize;
    layout.directories.push_back({*readU32(image, entry), *readU32(image, entry + 4)});
  }

  // NumberOfSections is 16 bits wide, and the whole table must be in the file, so this
  // allocation is bounded by the input's own size.
  const std::uint64_t table = opt + sizeOfOptionalHeader;
  if (!inBounds(image.size(), table, numberOfSections * kSectionHeaderSize)) return std::nullopt;
  layout.sections.reserve(numberOfSections);
  for (std::uint64_t i = 0; i < numberOfSections; ++i) {
    const std::uint64_t h = table + i * kSectionHeaderSize;
    layout.sections.push_back({*readU32(image, h + kSectionVirtualAddress),
                               *readU32(image, h + kSectionVirtualSize),
                               *readU32(image, h + kSectionPointerToRawData),
                               *readU32(image, h + kSectionSizeOfRawData)});
  }
  return layout;
}

std::optional<PeLayout> parsePeHeaders(const ImageReader& file) {
  const auto head = file.bytes(0, static_cast<std::size_t>(
                                      std::min<std::uint64_t>(file.size(), kMaxPeHeadersSize)));
  if (!head) return std::nullopt;
  return parsePe(*head);
}

}  // namespace pelmora
