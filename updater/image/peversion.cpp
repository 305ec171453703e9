#include "image/peversion.h"

#include <algorithm>
#include <string_view>

#include "base/byteio.h"
#include "base/serverlayout.h"
#include "base/strparse.h"
#include "image/imagereader.h"
#include "image/pe.h"
#include "image/versiontext.h"
#include "system/readonlyfile.h"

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

// The version resource (Windows' VS_VERSIONINFO) is a tree of nodes of one shape: wLength,
// wValueLength, wType, a UTF-16LE key with its NUL, padding to 32 bits, the value, padding to 32
// bits, then the children, each padded to 32 bits. Padding counts from the start of
// VS_VERSIONINFO. The root's value is VS_FIXEDFILEINFO; its children are StringFileInfo (one
// StringTable per language and code page, each holding String nodes) and VarFileInfo.
constexpr char16_t kVersionInfoKey[] = u"VS_VERSION_INFO";
constexpr char16_t kStringFileInfoKey[] = u"StringFileInfo";
constexpr char16_t kOriginalFilenameKey[] = u"OriginalFilename";
constexpr char16_t kProductNameKey[] = u"ProductName";
constexpr std::uint64_t kNodeHeaderSize = 6;
constexpr std::uint16_t kNodeTypeText = 1;
constexpr std::uint32_t kFixedFileInfoSize = 52;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint64_t kFixedFileVersionMs = 8;
constexpr std::uint64_t kFixedFileVersionLs = 12;

// VS_VERSIONINFO's length is 16 bits, so no more of a larger resource is ever parsed.
constexpr std::uint32_t kMaxVersionInfoSize = 0xFFFF;

struct ResourceTree {
  const PeLayout& layout;
  const ImageReader& image;
  std::uint32_t rootRva;

  // The file bytes of `length` bytes at `offset` from the tree's root.
  std::optional<std::vector<std::uint8_t>> at(std::uint32_t offset, std::uint32_t length) const {
    const std::uint64_t rva = std::uint64_t{rootRva} + offset;
    if (rva > UINT32_MAX) return std::nullopt;
    const auto file = layout.rvaToOffset(static_cast<std::uint32_t>(rva), length, image.size());
    if (!file) return std::nullopt;
    return image.bytes(*file, length);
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

// The data of the image's first version resource (at most kMaxVersionInfoSize of it), or
// nothing.
std::optional<std::vector<std::uint8_t>> versionResource(const ImageReader& image) {
  const auto layout = parsePeHeaders(image);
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
  return image.bytes(*data, std::min(dataSize, kMaxVersionInfoSize));
}

std::uint64_t align4(std::uint64_t offset) { return (offset + 3) & ~std::uint64_t{3}; }

// Offsets of one node's parts inside the VS_VERSIONINFO block; each lies in [begin, end].
struct VersionNode {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;     // begin + wLength
  std::uint64_t keyEnd = 0;  // the key's NUL
  std::uint64_t value = 0;
  std::uint64_t children = 0;
  std::uint16_t valueLength = 0;  // wValueLength as written
};

// The node at `begin`, or nothing when its header or key don't fit before `limit` (which lies
// inside `block`).
std::optional<VersionNode> readNode(std::span<const std::uint8_t> block, std::uint64_t begin,
                                    std::uint64_t limit) {
  const auto wLength = readU16(block, begin);
  const auto wValueLength = readU16(block, begin + 2);
  const auto wType = readU16(block, begin + 4);
  if (!wLength || !wValueLength || !wType) return std::nullopt;
  if (*wLength < kNodeHeaderSize || begin + *wLength > limit) return std::nullopt;
  VersionNode node{.begin = begin, .end = begin + *wLength, .valueLength = *wValueLength};
  std::uint64_t pos = begin + kNodeHeaderSize;
  for (;; pos += 2) {
    if (pos + 2 > node.end) return std::nullopt;  // a key without its NUL
    if (*readU16(block, pos) == 0) break;
  }
  node.keyEnd = pos;
  node.value = std::min(align4(pos + 2), node.end);
  // wValueLength counts bytes for a binary value, UTF-16 units for text.
  const std::uint64_t valueBytes =
      *wType == kNodeTypeText ? 2 * std::uint64_t{*wValueLength} : *wValueLength;
  node.children = std::min(align4(node.value + valueBytes), node.end);
  return node;
}

// Keys are looked up ignoring case, as VerQueryValue does (ASCII keys: ASCII folding).
char16_t foldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool keyIs(std::span<const std::uint8_t> block, const VersionNode& node,
           std::u16string_view expected, bool ignoreCase) {
  const std::uint64_t key = node.begin + kNodeHeaderSize;
  if (node.keyEnd - key != 2 * std::uint64_t{expected.size()}) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char16_t unit = *readU16(block, key + 2 * i);
    if (ignoreCase ? foldAscii(unit) != foldAscii(expected[i]) : unit != expected[i]) return false;
  }
  return true;
}

// Calls `visit` with each child of `parent` until it returns false; false when a child is
// malformed or `visit` said so. A child of length 0 ends the list, as it does for VerQueryValue.
template <typename Visit>
bool forEachChild(std::span<const std::uint8_t> block, const VersionNode& parent, Visit visit) {
  std::uint64_t pos = parent.children;
  while (pos < parent.end) {
    if (readU16(block, pos) == std::uint16_t{0}) return true;
    const auto child = readNode(block, pos, parent.end);
    if (!child || !visit(*child)) return false;
    pos = align4(child->end);  // each child is at least a header long: the walk always advances
  }
  return true;
}

// The VS_VERSIONINFO node at the start of a version resource, with `block` cut to its wLength.
std::optional<VersionNode> versionInfoRoot(std::span<const std::uint8_t>& block) {
  const auto root = readNode(block, 0, block.size());
  if (!root || !keyIs(block, *root, kVersionInfoKey, false)) return std::nullopt;
  block = block.first(static_cast<std::size_t>(root->end));
  return root;
}

// VS_FIXEDFILEINFO's file version out of a version resource.
std::optional<FileVersion> parseFixedFileInfo(std::span<const std::uint8_t> block) {
  const auto root = versionInfoRoot(block);
  if (!root || root->valueLength < kFixedFileInfoSize) return std::nullopt;
  const auto fixed = sliceAt(block, root->value, kFixedFileInfoSize);
  if (!fixed || *readU32(*fixed, 0) != kFixedFileInfoSignature) return std::nullopt;
  return FileVersion{*readU32(*fixed, kFixedFileVersionMs), *readU32(*fixed, kFixedFileVersionLs)};
}

// UTF-8 of a String node's text: up to its NUL or the node's end, whatever wValueLength says
// (resource compilers disagree on whether it counts bytes or units, with the NUL or without).
// An unpaired surrogate becomes U+FFFD.
std::string stringValue(std::span<const std::uint8_t> block, const VersionNode& node) {
  std::string out;
  const auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::uint64_t pos = node.value; pos + 2 <= node.end; pos += 2) {
    const std::uint16_t unit = *readU16(block, pos);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && pos + 4 <= node.end) {
      const std::uint16_t low = *readU16(block, pos + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((std::uint32_t{unit} - 0xD800) << 10) + (low - 0xDC00u));
        pos += 2;
        continue;
      }
    }
    put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

// The names out of every StringTable of every StringFileInfo, the first non-empty one of each.
std::optional<VersionNames> parseNames(std::span<const std::uint8_t> block) {
  const auto root = versionInfoRoot(block);
  if (!root) return std::nullopt;
  VersionNames names;
  const auto takeString = [&](const VersionNode& string) {
    std::string* name = keyIs(block, string, kOriginalFilenameKey, true) ? &names.originalFilename
                        : keyIs(block, string, kProductNameKey, true)    ? &names.productName
                                                                         : nullptr;
    if (name && name->empty()) *name = stringValue(block, string);
    return true;
  };
  const auto takeTable = [&](const VersionNode& table) {
    return forEachChild(block, table, takeString);
  };
  const bool wellFormed = forEachChild(block, *root, [&](const VersionNode& child) {
    return !keyIs(block, child, kStringFileInfoKey, true) || forEachChild(block, child, takeTable);
  });
  if (!wellFormed) return std::nullopt;
  return names;
}

}  // namespace

std::optional<FileVersion> readFileVersion(const ImageReader& image) {
  const auto resource = versionResource(image);
  if (!resource) return std::nullopt;
  return parseFixedFileInfo(*resource);
}

std::optional<FileVersion> readFileVersion(std::span<const std::uint8_t> image) {
  return readFileVersion(ImageReader(image));
}

std::optional<VersionNames> readVersionNames(const ImageReader& image) {
  const auto resource = versionResource(image);
  if (!resource) return std::nullopt;
  return parseNames(*resource);
}

std::optional<VersionNames> readVersionNames(std::span<const std::uint8_t> image) {
  return readVersionNames(ImageReader(image));
}

bool sameProgram(const std::optional<VersionNames>& installed,
                 const std::optional<VersionNames>& offered) {
  if (!offered) return false;
  const VersionNames have = installed.value_or(VersionNames{});
  // A maker whose builds carry no names updates as before; a named Pelmora.exe is replaced only
  // by a file of the same names, so that the maker's other signed programs can't take its place.
  // Names are equal but for the case of ASCII letters: names that differ only in the case of
  // other letters count as different, which can refuse an update but never let another in.
  const bool fileFits =
      have.originalFilename.empty()
          ? offered->originalFilename.empty() ||
                str::equalsIgnoreCase(offered->originalFilename, layout::kMainName)
          : str::equalsIgnoreCase(offered->originalFilename, have.originalFilename);
  const bool productFits =
      have.productName.empty() || str::equalsIgnoreCase(offered->productName, have.productName);
  return fileFits && productFits;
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
  const ReadOnlyFile file(path);
  if (!file.ok()) return "0";
  const auto version = readFileVersion(file.reader());
  return version ? versionText(*version) : "0";
}

std::optional<VersionNames> installedVersionNames(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
  if (!file.ok()) return std::nullopt;
  return readVersionNames(file.reader());
}

}  // namespace pelmora
