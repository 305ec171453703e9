/*
 * Keeps the bytes in one private anonymous mapping that mremap may move as it grows, so spans and
 * views taken earlier go stale then. Writers call prepare, fill the span and commit what they
 * filled; append does all three. size_ stays within capacity_, and a null data_ goes with zero for
 * both.
 */
#include "bytebuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelmora {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test, self-assignment would unmap the block it is meant to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  // 5000 bytes become 8192; 3 MiB becomes 4 MiB.
  const std::size_t rounded = roundUp(capacity, capacity >= kHugePage ? kHugePage : kPage);
  if (rounded < capacity) return false;  // overflow
  void* block = data_ == nullptr ? ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping in place, so the members still describe it.
  if (block == MAP_FAILED) return false;
  // Huge pages turn half a million page faults of a large download into a few hundred; the
  // kernel may decline, which only costs speed.
  if (rounded >= kHugePage) ::madvise(block, rounded, MADV_HUGEPAGE);
  data_ = static_cast<char*>(block);
  capacity_ = rounded;
  return true;
}

std::span<char> ByteBuffer::prepare(std::size_t n) {
  // A full 8192-byte buffer asked for 100 more grows to 12288, not 8292.
  if (n > capacity_ - size_) {
    // Grow by half again at least, so appending block by block stays linear.
    const std::size_t wanted = std::max(size_ + n, capacity_ + capacity_ / 2);
    if (wanted < size_ || !reserve(wanted)) return {};
  }
  return {data_ + size_, n};
}

void ByteBuffer::commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }

bool ByteBuffer::append(std::string_view bytes) {
  // prepare signals failure with an empty span, so empty input must be answered before calling it.
  if (bytes.empty()) return true;
  const std::span<char> room = prepare(bytes.size());
  if (room.empty()) return false;
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
  return true;
}

void ByteBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  // Cleared so that a later reserve maps afresh and the destructor doesn't unmap twice.
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace pelmora
