/*
 * Converts statvfs's free block count for the folder into bytes.
 */
#include "system/freespace.h"

#include <sys/statvfs.h>

namespace pelmora {

std::optional<std::uintmax_t> freeSpace(const std::filesystem::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
  // f_bavail, unlike f_bfree, leaves out blocks reserved for root.
  return static_cast<std::uintmax_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace pelmora
