/*
 * Passes bytes through a bounded pipe into an OpenSSL SHA-256 context and reads the digest once
 * the pipe has drained. A null pipe marks a hash that takes no more bytes, because a step failed
 * or finish() has used it up. Only restart() builds a new one.
 */
#include "image/sha256stream.h"

#include "base/opensslptr.h"
#include "system/bytepipe.h"

namespace pelmora {
namespace {

// What the hash may hold of the download while its thread catches up.
constexpr std::size_t kHashQueue = std::size_t{4} << 20;

}  // namespace

struct Sha256Stream::State {
  // The pipe goes before the context it feeds.
  MdCtxPtr context;
  std::unique_ptr<BytePipe> pipe;  // null once hashing failed

  State() : context(EVP_MD_CTX_new()) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return;
    EVP_MD_CTX* hashed = context.get();
    pipe = std::make_unique<BytePipe>(
        [hashed](std::span<const std::uint8_t> bytes) {
          return EVP_DigestUpdate(hashed, bytes.data(), bytes.size()) == 1;
        },
        kHashQueue);
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!state_->pipe) return false;
  if (bytes.empty()) return true;
  if (state_->pipe->push(bytes)) return true;
  // Dropping the pipe makes the failure last: later updates and finish() fail too, until
  // restart().
  state_->pipe.reset();
  return false;
}

bool Sha256Stream::hasRoom(std::size_t bytes, std::chrono::milliseconds wait) const {
  // Without a pipe the answer is true at once, so a caller doesn't wait for room that can't come
  // and learns of the failure from update().
  return !state_->pipe || state_->pipe->hasRoom(bytes, wait);
}

void Sha256Stream::restart() { state_ = std::make_unique<State>(); }

std::optional<Sha256Stream::Digest> Sha256Stream::finish() {
  State& s = *state_;
  if (!s.pipe || !s.pipe->drain()) return std::nullopt;
  s.pipe.reset();
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(s.context.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace pelmora
