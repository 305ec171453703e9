// The memory that a downloaded body goes into: one contiguous, growable block of bytes mapped
// straight from the system, so that hundreds of megabytes can be received into it without a
// copy per block and without a page fault per 4 KiB (large blocks ask for huge pages).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelmora {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes in all; false when the memory can't be had.
  bool reserve(std::size_t capacity);
  // A writable span of at least `n` bytes after the current end (grown as needed), or an empty
  // span when the memory can't be had. Bytes written there count once commit() is called.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  bool append(std::string_view bytes);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties the buffer and gives its memory back.
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace pelmora
