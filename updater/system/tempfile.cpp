// The life of the temporary file, the same on every platform; the steps it calls are the
// platform's own.
#include "system/tempfile.h"

namespace pelmora {

TempFile::TempFile() : impl_(makeImpl()) {}

TempFile::~TempFile() {
  if (!placed_) discard();
  close();
}

bool TempFile::create(const std::filesystem::path& path) {
  discard();
  placed_ = false;
  return removeLeftover(path) && openNew(path);
}

void TempFile::discard() {
  if (isOpen() && !placed_) removeOpen();
  close();
}

}  // namespace pelmora
