// Builds PE32 / PE32+ images for the tests, the demo and the benchmark: a .text section of
// deterministic bytes and, when a version is given, a .rsrc section with a realistic
// VS_VERSIONINFO (StringFileInfo tables as asked). The images are accepted by osslsigncode (sign
// and verify). Also hands out the file offsets of the fields so that a test can patch an image into
// a hostile variant.
#pragma once

#include "image/peversion.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

// One StringFileInfo table: its language and code page, and its strings in order.
struct StringTable {
  std::string language = "040904B0";                         // en-US, Unicode
  std::vector<std::pair<std::string, std::string>> strings;  // key, UTF-8 value
};

struct PeOptions {
  bool pe32plus = false;
  std::optional<FileVersion> fileVersion;     // the .rsrc section is written only when set
  std::optional<FileVersion> productVersion;  // VS_FIXEDFILEINFO product words; default: file
  std::string fileVersionString;              // "FileVersion" string; empty: fileVersion's text
  std::string productVersionString;           // "ProductVersion" string; empty: product's text
  // StringFileInfo's tables. Nothing: one en-US table of CompanyName, FileDescription,
  // FileVersion, ProductName "Pelmora" and ProductVersion. An empty list: no StringFileInfo.
  std::optional<std::vector<StringTable>> stringTables;
  std::size_t codeSize = 512;  // bytes of .text content (at least 1 is written)
  std::uint8_t codeSeed = 0;   // varies the .text content
};

// Field offsets inside a section header (PE/COFF section table).
inline constexpr std::size_t kSectionVirtualSize = 8;
inline constexpr std::size_t kSectionVirtualAddress = 12;
inline constexpr std::size_t kSectionSizeOfRawData = 16;
inline constexpr std::size_t kSectionPointerToRawData = 20;

// File offsets of the fields of an image made by buildPeImage. The resource offsets are 0 when
// no version resource was written.
struct PeFields {
  std::size_t lfanew = 0x3C;    // e_lfanew
  std::size_t peSignature = 0;  // "PE\0\0"
  std::size_t numberOfSections = 0;
  std::size_t sizeOfOptionalHeader = 0;
  std::size_t optionalHeader = 0;  // Magic
  std::size_t sizeOfHeaders = 0;
  std::size_t checksum = 0;
  std::size_t numberOfRvaAndSizes = 0;
  std::size_t dataDirectories = 0;  // entry 0; entry i is at dataDirectories + 8 * i
  std::size_t textSection = 0;      // section headers
  std::size_t rsrcSection = 0;
  std::uint32_t rsrcRva = 0;
  std::size_t resourceRoot = 0;  // the type directory, start of .rsrc raw data
  std::size_t typeEntry = 0;     // its RT_VERSION entry
  std::size_t nameDirectory = 0;
  std::size_t nameEntry = 0;
  std::size_t languageDirectory = 0;
  std::size_t languageEntry = 0;
  std::size_t dataEntry = 0;       // IMAGE_RESOURCE_DATA_ENTRY
  std::size_t versionInfo = 0;     // VS_VERSIONINFO
  std::size_t fixedFileInfo = 0;   // VS_FIXEDFILEINFO inside it
  std::size_t stringFileInfo = 0;  // StringFileInfo inside it (0: none written)
  std::size_t stringTable = 0;     // its first StringTable
  std::size_t firstString = 0;     // that table's first String (0: the table is empty)
  std::size_t versionInfoEnd = 0;  // one past the VS_VERSIONINFO block
};

struct PeImage {
  std::vector<std::uint8_t> bytes;
  PeFields fields;
};

// An image as described by `options`, with the offsets of its fields.
PeImage buildPeImage(const PeOptions& options);
// The bytes of buildPeImage(options).
std::vector<std::uint8_t> buildPe(const PeOptions& options);

// The version words of A.B.C.D.
FileVersion makeVersion(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);
// "A.B.C.D" with four decimal parts of 0..65535 to version words, or nothing.
std::optional<FileVersion> parseFileVersion(std::string_view text);

// Little-endian stores for patching an image; the offset must lie inside it.
void putU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void putU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

}  // namespace pelmora::testing
