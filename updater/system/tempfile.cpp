// The life of the temporary file, the same on every platform; the steps it calls are the
// platform's own.
#include "system/tempfile.h"

namespace pelmora {

namespace {

// What the writer may hold of the download while the disk catches up.
constexpr std::size_t kWriteQueue = std::size_t{8} << 20;

}  // namespace

TempFile::TempFile() : impl_(makeImpl()) {}

TempFile::~TempFile() {
  if (!placed_) discard();
  writer_.reset();
  close();
}

bool TempFile::create(const std::filesystem::path& path) {
  discard();
  placed_ = false;
  return removeLeftover(path) && openNew(path);
}

void TempFile::discard() {
  writer_.reset();  // what was still queued is not wanted
  onFile_ = 0;
  if (isOpen() && !placed_) removeOpen();
  close();
}

bool TempFile::write(std::span<const char> bytes) {
  if (!isOpen()) return false;
  if (!writer_)
    writer_ = std::make_unique<BytePipe>(
        [this](std::span<const std::uint8_t> piece) {
          if (!writeNow({reinterpret_cast<const char*>(piece.data()), piece.size()})) return false;
          onFile_.fetch_add(piece.size(), std::memory_order_release);
          return true;
        },
        kWriteQueue);
  return writer_->push({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool TempFile::hasRoom(std::size_t bytes, std::chrono::milliseconds wait) {
  return !writer_ || writer_->hasRoom(bytes, wait);
}

bool TempFile::settle() { return !writer_ || writer_->drain(); }

bool TempFile::restart() {
  writer_.reset();  // the bytes still queued belong to the attempt that is given up
  onFile_ = 0;
  return restartNow();
}

bool TempFile::readWritten(std::uint64_t offset, std::span<std::uint8_t> into, OsError& why) const {
  if (offset > written() || into.size() > written() - offset) return false;
  return readAt(offset, into, why);
}

bool TempFile::flush() { return settle() && flushNow(); }

bool TempFile::copyPermissions(const std::filesystem::path& like) {
  return settle() && copyPermissionsNow(like);
}

ImageReader TempFile::reader() {
  if (!settle()) return {0, {}};
  return readerNow();
}

TempFile::Placed TempFile::replace(const std::filesystem::path& target) {
  if (!settle()) {
    discard();
    return Placed::Failed;
  }
  return replaceNow(target);
}

}  // namespace pelmora
