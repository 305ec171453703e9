// The installed version text and program names: the file version and the StringFileInfo names
// from a PE image's version resource (RT_VERSION -> VS_VERSIONINFO -> VS_FIXEDFILEINFO and
// StringFileInfo), and the rule that keeps another program out of Pelmora.exe's place. Pure over
// bytes except installedVersionText and installedVersionNames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pelmora {

class ImageReader;  // imagereader.h
struct Version;     // versiontext.h

struct FileVersion {
  std::uint32_t ms = 0;  // dwFileVersionMS: parts A (high 16 bits) and B (low 16 bits)
  std::uint32_t ls = 0;  // dwFileVersionLS: parts C and D
};

// The file version words of a PE32 or PE32+ image, or nothing when it has no readable,
// well-formed version resource. Never reads outside `image`; reads of a file ask for its headers
// and its version resource, never the whole of it.
std::optional<FileVersion> readFileVersion(std::span<const std::uint8_t> image);
std::optional<FileVersion> readFileVersion(const ImageReader& image);

// "A.B.C.D" in decimal, always four parts.
std::string versionText(FileVersion v);

// The same four parts as a comparable version.
Version versionOf(FileVersion v);

// The version text of the executable at `path`, or "0" when it is missing, unreadable or
// carries no version resource.
std::string installedVersionText(const std::filesystem::path& path);

// The names a version resource gives its program, in UTF-8: each is the first non-empty value
// of that string in any language's StringFileInfo table, empty when no table has one.
struct VersionNames {
  std::string originalFilename;  // "OriginalFilename"
  std::string productName;       // "ProductName"
};

// The names of a PE32 or PE32+ image, or nothing when it has no readable, well-formed version
// resource (its string tables included). Never reads outside `image`.
std::optional<VersionNames> readVersionNames(std::span<const std::uint8_t> image);
std::optional<VersionNames> readVersionNames(const ImageReader& image);

// The names of the executable at `path`, or nothing when it is missing, unreadable or has none
// to read.
std::optional<VersionNames> installedVersionNames(const std::filesystem::path& path);

// Whether a file named `offered` may take the place of Pelmora.exe named `installed` (nothing:
// missing or unreadable). Each name the installed file has, the offered one must have too; an
// OriginalFilename the installed file lacks must be "Pelmora.exe" where the offered file has
// one; a file whose names can't be read is refused. Letter case is ignored.
bool sameProgram(const std::optional<VersionNames>& installed,
                 const std::optional<VersionNames>& offered);

}  // namespace pelmora
