// Bytes given in order and handed, in the same order, to a consumer on a thread of its own:
// the caller (the window's thread, between two receives of a download) only copies them into
// a queue and goes on, while the thread hashes or writes them. The queue holds at most
// `maxQueued` bytes; push() waits for room beyond that, so a slow consumer slows the caller
// rather than filling memory, and hasRoom() lets the caller wait in slices (keeping a window
// live) instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace pelmora {

class BytePipe {
 public:
  // Takes the next bytes on the pipe's thread; false stops it: nothing more is consumed.
  using Consume = std::function<bool(std::span<const std::uint8_t>)>;

  BytePipe(Consume consume, std::size_t maxQueued);
  // Stops the thread, dropping what is still queued.
  ~BytePipe();
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // The next bytes, copied; false once the consumer has failed.
  bool push(std::span<const std::uint8_t> bytes);
  // Whether `bytes` more fit in the queue now, waiting up to `wait` for the room.
  bool hasRoom(std::size_t bytes, std::chrono::milliseconds wait);
  // Waits until everything pushed has been consumed; false when the consumer failed.
  bool drain();
  bool failed() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace pelmora
