// The space a folder's own volume has left for this user, asked of the system for the folder
// itself: on Windows a folder may be a volume of its own (a mount point), so the answer for its
// parent can be another volume's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelmora {

// Bytes that this user may still write on the volume holding `folder`; nothing when the
// system can't say.
std::optional<std::uintmax_t> freeSpace(const std::filesystem::path& folder);

}  // namespace pelmora
