// The SHA-256 of a whole file whose bytes arrive in order: a download checked against the
// digest its signed offer names. The hash runs on a thread of its own behind a bounded queue,
// as the image hash does, so that it costs the transfer's thread a copy and no more. Used on
// the user-interface thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pelmora {

class Sha256Stream {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // The next bytes of the file, in order; false once the hash can't be taken.
  bool update(std::span<const std::uint8_t> bytes);
  // Whether update() can take `bytes` more without waiting for the hash's thread, waiting up
  // to `wait` for the room.
  bool hasRoom(std::size_t bytes, std::chrono::milliseconds wait) const;
  // Forgets every byte given so far: the file starts again from its first byte.
  void restart();
  // After the last byte: the digest of everything given since the start (or the last
  // restart), or nothing when it couldn't be taken. Waits for the hash's thread.
  std::optional<Digest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmora
