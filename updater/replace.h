// Putting a new executable in place: the temporary file beside the main program, flushed to
// disk, and the single-step rename over the old one. POSIX file calls; no Qt.
#pragma once

#include <filesystem>
#include <span>

namespace pelmora {

// Creates `path` anew (whatever stood under that name as a file or link is unlinked first, so
// a planted link can't redirect the write), writes `bytes`, and flushes them to disk.
// On failure nothing of ours is left under `path`.
bool writeFileDurably(const std::filesystem::path& path, std::span<const char> bytes);

// Renames `from` over `to` in one step, after giving `from` the permission bits of `to`
// (when it exists), then flushes the folder. At every moment `to` is either the old or the
// new file. On failure `to` is untouched and `from` is removed.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelmora
