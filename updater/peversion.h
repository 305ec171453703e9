// The installed version text: the file version from a PE image's version resource
// (RT_VERSION -> VS_VERSIONINFO -> VS_FIXEDFILEINFO). Pure over bytes except installedVersionText.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pelmora {

struct Version;  // versiontext.h

struct FileVersion {
  std::uint32_t ms = 0;  // dwFileVersionMS: parts A (high 16 bits) and B (low 16 bits)
  std::uint32_t ls = 0;  // dwFileVersionLS: parts C and D
};

// The file version words of a PE32 or PE32+ image, or nothing when it has no readable,
// well-formed version resource. Never reads outside `image`.
std::optional<FileVersion> readFileVersion(std::span<const std::uint8_t> image);

// "A.B.C.D" in decimal, always four parts.
std::string versionText(FileVersion v);

// The same four parts as a comparable version.
Version versionOf(FileVersion v);

// The version text of the executable at `path`, or "0" when it is missing, unreadable or
// carries no version resource.
std::string installedVersionText(const std::filesystem::path& path);

}  // namespace pelmora
