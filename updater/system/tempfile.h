// The new executable on its way into place: a file created anew beside the main program and
// held open from creation to the rename, so that nothing planted under its name in between
// can be written through, verified, or renamed in its place. Its life (creation, discarding,
// the end) is written once, in tempfile.cpp; the system calls are each platform's own
// (tempfile_posix.cpp, tempfile_win32.cpp). Used on the user-interface thread; flush() may run
// on a worker thread meanwhile. Writes go to the disk on a thread of their own, so that a disk
// that stalls doesn't hold the window: every other call waits for them first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "system/bytepipe.h"
#include "image/imagereader.h"
#include "system/oserror.h"

namespace pelmora {

class TempFile {
 public:
  enum class Placed {
    Ok,       // the target is now this file
    NotOurs,  // the name no longer refers to the file written: nothing was renamed
    Failed,   // the rename failed (target in use, a folder, no permission): target untouched
  };

  TempFile();
  // Removes the file unless it has been placed (and only while the name still refers to it).
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates `path` anew. Whatever file or link stood under that name is removed first, so a
  // planted link can't redirect the write; a folder there makes creation fail.
  bool create(const std::filesystem::path& path);
  // Queues the bytes for the file's writer; false once a write has failed (lastError()).
  bool write(std::span<const char> bytes);
  // Whether `bytes` more can be queued without waiting for the disk, waiting up to `wait`
  // for the room: a caller that must stay live waits in such slices.
  bool hasRoom(std::size_t bytes, std::chrono::milliseconds wait);
  // Empties the file, so that the next write() is its first byte again.
  bool restart();
  // Waits until every byte queued is in the file (written, not flushed); false when a write
  // failed. Every call below waits so first.
  bool settle();
  // Flushes the written bytes to the disk; may block for a long time on a slow disk.
  bool flush();
  // Gives the file the permission bits of `like`, or rwxr-xr-x when it doesn't exist.
  bool copyPermissions(const std::filesystem::path& like);
  // What was written, read back through the same handle a range at a time; of size 0 when its
  // size can't be told. The file must outlive the reader and not be written meanwhile.
  ImageReader reader();
  // For a reader that follows the writer on a thread of its own: how many bytes the writer has
  // put in the file so far, and a read of them. From any thread, as long as the file is neither
  // restarted nor closed meanwhile.
  std::uint64_t written() const { return onFile_.load(std::memory_order_acquire); }
  bool readWritten(std::uint64_t offset, std::span<std::uint8_t> into, OsError& why) const;
  // Renames the file over `target` in one step if its name still refers to it, then flushes
  // the folder. At every moment `target` is either the old or the new file. Anything but Ok
  // removes the file (when it is still ours).
  Placed replace(const std::filesystem::path& target);
  // Removes the file now (when its name still refers to it).
  void discard();

  // The system's error behind the last call that failed (create, write, flush,
  // copyPermissions, reader and its reads, replace's rename); for a log only.
  const OsError& lastError() const { return error_; }

 private:
  // The platform's part: the open file.
  struct Impl;
  struct FreeImpl {
    void operator()(Impl* impl) const;
  };
  std::unique_ptr<Impl, FreeImpl> impl_;
  bool placed_ = false;  // renamed over its target: no longer ours to remove
  OsError error_;        // set by the writer's thread too, before its failure shows
  std::unique_ptr<BytePipe> writer_;  // made at the first write; goes before the file
  std::atomic<std::uint64_t> onFile_{0};  // bytes the writer has written

  // The steps each platform implements.
  static std::unique_ptr<Impl, FreeImpl> makeImpl();
  bool isOpen() const;
  // Removes a file or a link standing under `path`; a folder stays (and fails openNew()).
  bool removeLeftover(const std::filesystem::path& path);
  // Creates `path` anew (never through a link) and opens it for reading and writing.
  bool openNew(const std::filesystem::path& path);
  // Removes the open file, only while its name still refers to it.
  void removeOpen();
  void close();
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> into, OsError& why) const;
  // The calls themselves, once the writes have settled.
  bool writeNow(std::span<const char> bytes);
  bool restartNow();
  bool flushNow();
  bool copyPermissionsNow(const std::filesystem::path& like);
  ImageReader readerNow();
  Placed replaceNow(const std::filesystem::path& target);
};

}  // namespace pelmora
