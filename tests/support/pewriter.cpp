/*
 * Builds a small PE image in memory: headers, a .text section of filler and, when a file version
 * is given, a .rsrc section with one version resource. buildPeImage() works out the offsets first
 * and records them in PeFields, then builds the resource, sizes the buffer once and writes headers
 * and sections at those offsets. The version block is put together from the inside out, since each
 * node holds the length of what it contains, and childrenOffset() works out separately where its
 * parts land. Numbers are written low byte first whatever the host's byte order, and the same
 * options give the same bytes.
 */
#include "pewriter.h"

#include <charconv>
#include <cstring>

namespace pelmora::testing {
namespace {

// PE/COFF layout choices: the usual linker defaults.
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
// The PE signature follows directly after the 64-byte DOS header, with no DOS stub between.
constexpr std::uint32_t kLfanew = 0x40;
constexpr std::uint16_t kOptionalHeaderSizePe32 = 224;      // 96 + 16 directories
constexpr std::uint16_t kOptionalHeaderSizePe32Plus = 240;  // 112 + 16 directories
constexpr std::uint32_t kTextRva = 0x1000;

// A value already aligned stays as it is, 0 included; 0x201 with alignment 0x200 gives 0x400. It
// works in 64 bits so that adding to a large size doesn't wrap.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void putU64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
  putU32(bytes, offset, static_cast<std::uint32_t>(value));
  putU32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// --- VS_VERSIONINFO: nodes of wLength, wValueLength, wType, UTF-16 key, padding, value,
// padding, children. wLength covers everything but the padding after the last child.

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// UTF-16LE of well-formed UTF-8, with a NUL.
void appendUtf16z(std::vector<std::uint8_t>& out, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0F,
    // so c goes from 2 to 0x82 to 0x20AC, the euro sign.
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3Fu);
    i += length;
    if (c < 0x10000) {
      appendU16(out, static_cast<std::uint16_t>(c));
    } else {
      // Above 0xFFFF a character takes a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // gives D83D and DE00.
      appendU16(out, static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      appendU16(out, static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  appendU16(out, 0);
}

// Pads by the offset from the start of `out`. That fits the finished block as well, because each
// child begins at a multiple of 4 in its parent.
void pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

std::vector<std::uint8_t> versionNode(std::string_view key, std::uint16_t type,
                                      std::span<const std::uint8_t> value,
                                      std::uint16_t valueLength,
                                      const std::vector<std::vector<std::uint8_t>>& children) {
  // Room for the three 16-bit header fields, filled in at the end when the size is known.
  std::vector<std::uint8_t> out(6, 0);
  appendUtf16z(out, key);
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    // Padding goes before a child and not after it, which keeps the last child's padding out of
    // wLength.
    pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  // wLength has 16 bits, so a node with its children must stay below 65536 bytes.
  putU16(out, 0, static_cast<std::uint16_t>(out.size()));
  putU16(out, 2, valueLength);
  putU16(out, 4, type);
  return out;
}

std::vector<std::uint8_t> stringNode(std::string_view key, std::string_view text) {
  std::vector<std::uint8_t> value;
  appendUtf16z(value, text);
  return versionNode(key, 1, value, static_cast<std::uint16_t>(value.size() / 2), {});
}

// Offsets inside VS_VERSIONINFO of the parts PeFields names.
struct VersionInfoOffsets {
  // Counted from the start of the version block; 0 means the part isn't there.
  std::size_t fixed = 0;
  std::size_t stringFileInfo = 0;
  std::size_t stringTable = 0;
  std::size_t firstString = 0;
};

// Where the children of a node with `key` and a value of `valueSize` bytes begin.
std::size_t childrenOffset(std::string_view key, std::size_t valueSize) {
  // Counts one UTF-16 unit per byte of the key, so the key must be ASCII. It has to follow the
  // same padding as versionNode(). "VS_VERSION_INFO" takes 6 + 32 = 38 bytes, padded to 40, and
  // with the 52-byte value its children begin at 92.
  const std::size_t value = (6 + 2 * (key.size() + 1) + 3) / 4 * 4;
  return (value + valueSize + 3) / 4 * 4;
}

std::vector<std::uint8_t> versionInfo(const PeOptions& options, VersionInfoOffsets* offsets) {
  // Needs options.fileVersion to be set; buildPeImage() calls this only when it is.
  const FileVersion file = *options.fileVersion;
  const FileVersion product = options.productVersion.value_or(file);
  // Fields not written below stay zero: the file flags, the subtype and the date.
  std::vector<std::uint8_t> fixed(52, 0);
  putU32(fixed, 0, 0xFEEF04BD);  // dwSignature
  putU32(fixed, 4, 0x00010000);  // dwStrucVersion
  putU32(fixed, 8, file.ms);
  putU32(fixed, 12, file.ls);
  putU32(fixed, 16, product.ms);
  putU32(fixed, 20, product.ls);
  putU32(fixed, 24, 0x3F);        // dwFileFlagsMask
  putU32(fixed, 32, 0x00040004);  // dwFileOS: VOS_NT_WINDOWS32
  putU32(fixed, 36, 1);           // dwFileType: VFT_APP

  // The text is made from the number only when no text is given, so an image can hold a version
  // string that differs from its fixed info.
  const std::string fileText =
      options.fileVersionString.empty() ? versionText(file) : options.fileVersionString;
  const std::string productText =
      options.productVersionString.empty() ? versionText(product) : options.productVersionString;
  // No value and an empty list differ: without a value the default table is used, while an empty
  // list leaves StringFileInfo out of the block.
  const std::vector<StringTable> tables = options.stringTables.value_or(
      std::vector<StringTable>{{.strings = {{"CompanyName", "Pelmora"},
                                            {"FileDescription", "Pelmora"},
                                            {"FileVersion", fileText},
                                            {"ProductName", "Pelmora"},
                                            {"ProductVersion", productText}}}});
  std::vector<std::vector<std::uint8_t>> tableNodes;
  for (const StringTable& table : tables) {
    std::vector<std::vector<std::uint8_t>> strings;
    for (const auto& [key, value] : table.strings) strings.push_back(stringNode(key, value));
    tableNodes.push_back(versionNode(table.language, 1, {}, 0, strings));
  }
  const std::uint8_t translation[4] = {0x09, 0x04, 0xB0, 0x04};  // en-US, Unicode
  const auto var = versionNode("Translation", 0, translation, 4, {});
  const auto vars = versionNode("VarFileInfo", 1, {}, 0, {var});
  // The key "VS_VERSION_INFO" ends at byte 38, padded to 40: that is where the fixed info goes.
  offsets->fixed = 40;
  // Returns before the string offsets are set, so they stay 0.
  if (tables.empty()) return versionNode("VS_VERSION_INFO", 0, fixed, 52, {vars});
  offsets->stringFileInfo = childrenOffset("VS_VERSION_INFO", fixed.size());
  // These offsets follow the first child at each level. With an 8-character language key,
  // StringFileInfo is at 92, its table at 92 + 36 = 128 and the first string at 128 + 24 = 152.
  offsets->stringTable = offsets->stringFileInfo + childrenOffset("StringFileInfo", 0);
  if (!tables[0].strings.empty())
    offsets->firstString = offsets->stringTable + childrenOffset(tables[0].language, 0);
  const auto strings = versionNode("StringFileInfo", 1, {}, 0, tableNodes);
  return versionNode("VS_VERSION_INFO", 0, fixed, 52, {strings, vars});
}

// Deterministic, seed-dependent filler, 8 bytes per step so hundreds of MiB stay quick.
void fillCode(std::uint8_t* out, std::size_t size, std::uint8_t seed) {
  // Neighbouring seeds walk the same sequence one step apart: seed 1 begins with the second word
  // of seed 0. The bytes at a given offset differ, but the images share most of their words.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (std::uint64_t{seed} + 1);
  std::size_t i = 0;
  while (i < size) {
    state += 0x9E3779B97F4A7C15ull;  // splitmix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::uint8_t word[8];
    for (int b = 0; b < 8; ++b) word[b] = static_cast<std::uint8_t>(z >> (8 * b));
    // The last word is cut to fit: 13 bytes are filled as 8 and then 5.
    const std::size_t n = size - i < 8 ? size - i : 8;
    std::memcpy(out + i, word, n);
    i += n;
  }
  // Needs at least one byte of room, which buildPeImage() ensures by raising a code size of 0 to
  // 1.
  out[0] = 0xC3;  // the entry point: ret
}

}  // namespace

void putU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  // Called only for its check: at() throws std::out_of_range when the last byte is outside, before
  // anything is written.
  bytes.at(offset + 1);
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  // The same check for four bytes, so a value isn't half written at the end of the buffer.
  bytes.at(offset + 3);
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

FileVersion makeVersion(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return {(std::uint32_t{a} << 16) | b, (std::uint32_t{c} << 16) | d};
}

// Takes exactly four decimal numbers with dots between, and nothing before or after them.
std::optional<FileVersion> parseFileVersion(std::string_view text) {
  std::uint16_t parts[4] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    const auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc{}) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return makeVersion(parts[0], parts[1], parts[2], parts[3]);
}

PeImage buildPeImage(const PeOptions& options) {
  PeImage image;
  PeFields& f = image.fields;
  const bool hasRsrc = options.fileVersion.has_value();
  const std::uint16_t sectionCount = hasRsrc ? 2 : 1;
  const std::uint16_t optSize =
      options.pe32plus ? kOptionalHeaderSizePe32Plus : kOptionalHeaderSizePe32;

  // File offsets, each built on the one before. The COFF header is at 68 and the optional header
  // at 88; for PE32+ the section headers are then at 328 and 368 and end at 408, which alignUp()
  // raises to 512.
  f.peSignature = kLfanew;
  const std::size_t coff = f.peSignature + 4;
  f.numberOfSections = coff + 2;
  f.sizeOfOptionalHeader = coff + 16;
  f.optionalHeader = coff + 20;
  f.sizeOfHeaders = f.optionalHeader + 60;
  f.checksum = f.optionalHeader + 64;
  f.numberOfRvaAndSizes = f.optionalHeader + (options.pe32plus ? 108 : 92);
  f.dataDirectories = f.optionalHeader + (options.pe32plus ? 112 : 96);
  f.textSection = f.optionalHeader + optSize;
  f.rsrcSection = hasRsrc ? f.textSection + 40 : 0;
  const std::uint64_t headersSize =
      alignUp(f.textSection + 40 * std::uint64_t{sectionCount}, kFileAlignment);

  // At least one byte, because fillCode() writes the entry point's instruction there.
  const std::size_t codeSize = options.codeSize > 0 ? options.codeSize : 1;
  const std::uint64_t textRaw = headersSize;
  const std::uint64_t textRawSize = alignUp(codeSize, kFileAlignment);

  // Resource tree: type -> name -> language -> data entry, then the VS_VERSIONINFO block.
  std::vector<std::uint8_t> rsrc;
  std::uint64_t rsrcRaw = textRaw + textRawSize;
  // File offsets and addresses are aligned differently, so they drift apart. With 0x1234 bytes of
  // code .text takes 0x1400 in the file, and .rsrc begins at file offset 0x1600 but at RVA 0x3000.
  f.rsrcRva = static_cast<std::uint32_t>(alignUp(kTextRva + codeSize, kSectionAlignment));
  VersionInfoOffsets inBlock;
  if (hasRsrc) {
    const auto block = versionInfo(options, &inBlock);
    // The high bit marks an entry that leads to another directory; without it the entry leads to a
    // data entry.
    constexpr std::uint32_t kDirectory = 0x80000000;
    // Three directories of 24 bytes (a 16-byte header and one 8-byte entry) and a 16-byte data
    // entry make 88. The version block follows directly.
    rsrc.assign(88, 0);
    putU16(rsrc, 14, 1);   // root: one ID entry
    putU32(rsrc, 16, 16);  // RT_VERSION
    putU32(rsrc, 20, kDirectory | 24);
    putU16(rsrc, 24 + 14, 1);  // names: one ID entry
    putU32(rsrc, 24 + 16, 1);  // VS_VERSION_INFO resource ID 1
    putU32(rsrc, 24 + 20, kDirectory | 48);
    putU16(rsrc, 48 + 14, 1);          // languages: one ID entry
    putU32(rsrc, 48 + 16, 0x409);      // en-US
    putU32(rsrc, 48 + 20, 72);         // -> data entry
    // Unlike the directory offsets above, which count from the start of .rsrc, this is an address
    // in the loaded image.
    putU32(rsrc, 72, f.rsrcRva + 88);  // data RVA
    putU32(rsrc, 76, static_cast<std::uint32_t>(block.size()));
    rsrc.insert(rsrc.end(), block.begin(), block.end());
    f.resourceRoot = static_cast<std::size_t>(rsrcRaw);
    f.typeEntry = f.resourceRoot + 16;
    f.nameDirectory = f.resourceRoot + 24;
    f.nameEntry = f.resourceRoot + 40;
    f.languageDirectory = f.resourceRoot + 48;
    f.languageEntry = f.resourceRoot + 64;
    f.dataEntry = f.resourceRoot + 72;
    f.versionInfo = f.resourceRoot + 88;
    f.fixedFileInfo = f.versionInfo + inBlock.fixed;
    // Keeps 0 as 0, so an absent string part doesn't come out as the start of the version block.
    const auto inImage = [&f](std::size_t offset) { return offset ? f.versionInfo + offset : 0; };
    f.stringFileInfo = inImage(inBlock.stringFileInfo);
    f.stringTable = inImage(inBlock.stringTable);
    f.firstString = inImage(inBlock.firstString);
    f.versionInfoEnd = f.versionInfo + block.size();
  }
  const std::uint64_t rsrcRawSize = alignUp(rsrc.size(), kFileAlignment);
  // Without resources rsrcRva is already the end of .text rounded up to a section boundary, which
  // is the image's size.
  const std::uint64_t imageEnd =
      hasRsrc ? alignUp(f.rsrcRva + rsrc.size(), kSectionAlignment) : f.rsrcRva;

  std::vector<std::uint8_t>& b = image.bytes;
  // The new bytes are zero, and header fields not written below, such as the checksum, stay so.
  b.resize(static_cast<std::size_t>(rsrcRaw + rsrcRawSize));

  b[0] = 'M';
  b[1] = 'Z';
  putU32(b, f.lfanew, kLfanew);
  std::memcpy(b.data() + f.peSignature, "PE\0\0", 4);
  putU16(b, coff, options.pe32plus ? 0x8664 : 0x014C);  // AMD64 / I386
  putU16(b, f.numberOfSections, sectionCount);
  putU16(b, f.sizeOfOptionalHeader, optSize);
  // RELOCS_STRIPPED | EXECUTABLE_IMAGE, plus LARGE_ADDRESS_AWARE (PE32+) or 32BIT_MACHINE.
  putU16(b, coff + 18, options.pe32plus ? 0x0023 : 0x0103);

  const std::size_t opt = f.optionalHeader;
  putU16(b, opt, options.pe32plus ? 0x20B : 0x10B);
  b[opt + 2] = 14;                                              // linker version
  putU32(b, opt + 4, static_cast<std::uint32_t>(textRawSize));  // SizeOfCode
  putU32(b, opt + 8, static_cast<std::uint32_t>(rsrcRawSize));  // SizeOfInitializedData
  putU32(b, opt + 16, kTextRva);                                // AddressOfEntryPoint
  putU32(b, opt + 20, kTextRva);                                // BaseOfCode
  if (options.pe32plus) {
    // PE32+ has no BaseOfData: its 8-byte ImageBase takes the place of both PE32 fields.
    putU64(b, opt + 24, 0x140000000ull);  // ImageBase
  } else {
    putU32(b, opt + 24, hasRsrc ? f.rsrcRva : 0);  // BaseOfData
    putU32(b, opt + 28, 0x400000);                 // ImageBase
  }
  putU32(b, opt + 32, kSectionAlignment);
  putU32(b, opt + 36, kFileAlignment);
  putU16(b, opt + 40, 6);                                        // OS version 6.0
  putU16(b, opt + 48, 6);                                        // subsystem version 6.0
  putU32(b, opt + 56, static_cast<std::uint32_t>(imageEnd));     // SizeOfImage
  putU32(b, opt + 60, static_cast<std::uint32_t>(headersSize));  // SizeOfHeaders
  putU16(b, opt + 68, 2);                                        // WINDOWS_GUI
  putU16(b, opt + 70, 0x8100);  // NX_COMPAT | TERMINAL_SERVER_AWARE (no relocations)
  // Stack reserve and commit, then heap reserve and commit. They take 8 bytes each in PE32+ and 4
  // in PE32, which is why NumberOfRvaAndSizes is at 108 in one and at 92 in the other.
  if (options.pe32plus) {
    putU64(b, opt + 72, 0x100000);
    putU64(b, opt + 80, 0x1000);
    putU64(b, opt + 88, 0x100000);
    putU64(b, opt + 96, 0x1000);
  } else {
    putU32(b, opt + 72, 0x100000);
    putU32(b, opt + 76, 0x1000);
    putU32(b, opt + 80, 0x100000);
    putU32(b, opt + 84, 0x1000);
  }
  putU32(b, f.numberOfRvaAndSizes, 16);
  if (hasRsrc) {
    // Entries are 8 bytes, an RVA and a size, and the one at index 2 is the resource table. The
    // size is the unpadded one.
    putU32(b, f.dataDirectories + 2 * 8, f.rsrcRva);
    putU32(b, f.dataDirectories + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
  }

  auto section = [&](std::size_t header, const char* name, std::uint64_t virtualSize,
                     std::uint32_t rva, std::uint64_t rawSize, std::uint64_t rawOffset,
                     std::uint32_t characteristics) {
    // Copies the name without its NUL. The field holds 8 bytes and the rest of it is already zero,
    // so a name may have at most 8 characters.
    std::memcpy(b.data() + header, name, std::strlen(name));
    // The virtual size is the real length, while the raw size is rounded up to the file alignment.
    putU32(b, header + kSectionVirtualSize, static_cast<std::uint32_t>(virtualSize));
    putU32(b, header + kSectionVirtualAddress, rva);
    putU32(b, header + kSectionSizeOfRawData, static_cast<std::uint32_t>(rawSize));
    putU32(b, header + kSectionPointerToRawData, static_cast<std::uint32_t>(rawOffset));
    putU32(b, header + 36, characteristics);
  };
  section(f.textSection, ".text", codeSize, kTextRva, textRawSize, textRaw,
          0x60000020);  // CODE | EXECUTE | READ
  fillCode(b.data() + textRaw, codeSize, options.codeSeed);
  if (hasRsrc) {
    section(f.rsrcSection, ".rsrc", rsrc.size(), f.rsrcRva, rsrcRawSize, rsrcRaw,
            0x40000040);  // INITIALIZED_DATA | READ
    // The bytes after the resource, up to the file alignment, stay zero.
    std::memcpy(b.data() + rsrcRaw, rsrc.data(), rsrc.size());
  }
  return image;
}

std::vector<std::uint8_t> buildPe(const PeOptions& options) { return buildPeImage(options).bytes; }

}  // namespace pelmora::testing
