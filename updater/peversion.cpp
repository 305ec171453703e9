#include "peversion.h"

#include "byteio.h"
#include "mappedfile.h"
#include "pe.h"
#include "versiontext.h"

namespace pelmora {
namespace {

// Resource tree of the PE/COFF format (".rsrc Section"): directory tables of 16 bytes followed
// by 8-byte entries; offsets inside the tree are relative to the start of the resource data.
constexpr std::uint32_t kDirectoryHeaderSize = 16;
constexpr std::uint32_t kDirectoryEntrySize = 8;
constexpr std::uint32_t kDataEntrySize = 16;
constexpr std::uint32_t kEntryIsDirectory = 0x80000000;
constexpr std::uint32_t kRtVersion = 16;
// Real images carry a few dozen resource types; a directory claiming up to 65535 named plus
// 65535 ID entries is only scanned this far.
constexpr std::uint32_t kMaxEntriesPerDirectory = 1024;

// VS_VERSIONINFO (Windows version resource): wLength, wValueLength, wType, the key
// "VS_VERSION_INFO" in UTF-16LE with its NUL, padding to 32 bits, then VS_FIXEDFILEINFO.
constexpr char16_t kVersionInfoKey[] = u"VS_VERSION_INFO";
constexpr std::uint64_t kVersionKeyOffset = 6;
constexpr std::uint32_t kFixedFileInfoSize = 52;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint64_t kFixedFileVersionMs = 8;
constexpr std::uint64_t kFixedFileVersionLs = 12;

struct ResourceTree {
  const PeLayout& layout;
  std::span<const std::uint8_t> image;
  std::uint32_t rootRva;

  // The file bytes of `length` bytes at `offset` from the tree's root.
  std::optional<std::span<const std::uint8_t>> at(std::uint32_t offset,
                                                  std::uint32_t length) const {
    const std::uint64_t rva = std::uint64_t{rootRva} + offset;
    if (rva > UINT32_MAX) return std::nullopt;
    const auto file = layout.rvaToOffset(static_cast<std::uint32_t>(rva), length, image.size());
    if (!file) return std::nullopt;
    return image.subspan(*file, length);
  }

  // OffsetToData of the first entry of the directory at `offset` whose name field matches
  // `id`, or of its very first entry when `id` is empty.
  std::optional<std::uint32_t> find(std::uint32_t offset, std::optional<std::uint32_t> id) const {
    const auto header = at(offset, kDirectoryHeaderSize);
    if (!header) return std::nullopt;
    const std::uint32_t count = std::uint32_t{*readU16(*header, 12)} + *readU16(*header, 14);
    const std::uint32_t scan = count < kMaxEntriesPerDirectory ? count : kMaxEntriesPerDirectory;
    for (std::uint32_t i = 0; i < scan; ++i) {
      const std::uint64_t entryOffset =
          std::uint64_t{offset} + kDirectoryHeaderSize + std::uint64_t{i} * kDirectoryEntrySize;
      if (entryOffset > UINT32_MAX) return std::nullopt;
      const auto entry = at(static_cast<std::uint32_t>(entryOffset), kDirectoryEntrySize);
      if (!entry) return std::nullopt;
      const std::uint32_t name = *readU32(*entry, 0);
      if (!id || name == *id) return *readU32(*entry, 4);  // a string name has its top bit set
    }
    return std::nullopt;
  }
};

std::optional<std::uint32_t> subdirectory(std::optional<std::uint32_t> offsetToData) {
  if (!offsetToData || (*offsetToData & kEntryIsDirectory) == 0) return std::nullopt;
  return *offsetToData & ~kEntryIsDirectory;
}

// VS_FIXEDFILEINFO's file version out of a VS_VERSIONINFO block.
std::optional<FileVersion> parseVersionInfo(std::span<const std::uint8_t> block) {
  const auto wLength = readU16(block, 0);
  const auto wValueLength = readU16(block, 2);
  if (!wLength || !wValueLength || *wLength > block.size()) return std::nullopt;
  block = block.first(*wLength);
  if (*wValueLength < kFixedFileInfoSize) return std::nullopt;

  std::uint64_t pos = kVersionKeyOffset;
  for (const char16_t expected : kVersionInfoKey) {  // includes the terminating NUL
    const auto unit = readU16(block, pos);
    if (!unit || *unit != expected) return std::nullopt;
    pos += 2;
  }
  pos = (pos + 3) & ~std::uint64_t{3};

  const auto fixed = sliceAt(block, pos, kFixedFileInfoSize);
  if (!fixed || *readU32(*fixed, 0) != kFixedFileInfoSignature) return std::nullopt;
  return FileVersion{*readU32(*fixed, kFixedFileVersionMs), *readU32(*fixed, kFixedFileVersionLs)};
}

}  // namespace

std::optional<FileVersion> readFileVersion(std::span<const std::uint8_t> image) {
  const auto layout = parsePe(image);
  if (!layout || layout->numberOfDirectories <= kPeResourceDirectory) return std::nullopt;
  const PeDataDirectory& resources = layout->directories[kPeResourceDirectory];
  if (resources.address == 0 || resources.size == 0) return std::nullopt;

  // The tree is defined as exactly three levels (type, name, language), so it is walked with
  // one step per level: an entry that points back up the tree, or a fourth level, ends the
  // walk instead of looping.
  const ResourceTree tree{*layout, image, resources.address};
  const auto names = subdirectory(tree.find(0, kRtVersion));
  if (!names) return std::nullopt;
  const auto languages = subdirectory(tree.find(*names, std::nullopt));
  if (!languages) return std::nullopt;
  const auto dataEntryOffset = tree.find(*languages, std::nullopt);
  if (!dataEntryOffset || (*dataEntryOffset & kEntryIsDirectory) != 0) return std::nullopt;

  const auto dataEntry = tree.at(*dataEntryOffset, kDataEntrySize);
  if (!dataEntry) return std::nullopt;
  // The data entry holds a plain RVA, not an offset inside the tree.
  const std::uint32_t dataRva = *readU32(*dataEntry, 0);
  const std::uint32_t dataSize = *readU32(*dataEntry, 4);
  const auto data = layout->rvaToOffset(dataRva, dataSize, image.size());
  if (!data) return std::nullopt;
  return parseVersionInfo(image.subspan(*data, dataSize));
}

Version versionOf(FileVersion v) {
  return {{static_cast<std::uint16_t>(v.ms >> 16), static_cast<std::uint16_t>(v.ms & 0xFFFF),
           static_cast<std::uint16_t>(v.ls >> 16), static_cast<std::uint16_t>(v.ls & 0xFFFF)}};
}

std::string versionText(FileVersion v) {
  return std::to_string(v.ms >> 16) + '.' + std::to_string(v.ms & 0xFFFF) + '.' +
         std::to_string(v.ls >> 16) + '.' + std::to_string(v.ls & 0xFFFF);
}

std::string installedVersionText(const std::filesystem::path& path) {
  const MappedFile file(path);
  if (!file.ok()) return "0";
  const auto version = readFileVersion(file.bytes());
  return version ? versionText(*version) : "0";
}

}  // namespace pelmora
