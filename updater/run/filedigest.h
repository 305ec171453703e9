// The SHA-256 of the temporary file as its writer fills it, for the digest a signed offer
// names. It is read back behind the writer (from the page cache) on a thread of low priority,
// rather than taken from the download beside the image hash: on a busy processor a second hash
// of every byte would slow the transfer, while read back it waits for spare time (the
// network's pauses, the disk's flush) and costs the transfer next to nothing. What it hasn't
// read when the file is complete, finish() reads at normal priority. It hashes what the file
// holds, so a resumed download is carried on as the file is; restart() follows the file
// emptied. Used on one thread, bar finish(), which may run on a worker.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "system/oserror.h"
#include "system/tempfile.h"

namespace pelmora {

class FileDigest {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Follows `file`, which must outlive the digest, from its first byte.
  explicit FileDigest(TempFile& file);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // Once the file has been emptied: forgets every byte read (what was read meanwhile too), and
  // follows the file from its first byte again.
  void restart();
  // Once the file is complete and flushed (every byte queued has been written): the digest of
  // all of it; nothing when it couldn't be read or hashed (lastError()). May take as long as
  // hashing the rest of the file: call it off the window's thread.
  std::optional<Digest> finish();
  const OsError& lastError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmora
