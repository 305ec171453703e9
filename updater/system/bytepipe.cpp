#include "system/bytepipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

// What one queued piece holds at most: small pushes are gathered into one, so that the thread
// takes the lock once per this many bytes rather than once per receive.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

}  // namespace

struct BytePipe::Shared {
  Consume consume;
  std::size_t maxQueued;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> queue;   // full pieces, oldest first
  std::vector<std::vector<std::uint8_t>> spare;  // consumed pieces, kept for reuse
  std::vector<std::uint8_t> filling;             // the piece being gathered
  std::size_t queued = 0;                        // bytes in `queue` and being consumed
  bool failed = false;
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      std::vector<std::uint8_t> piece = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      bool ok = false;
      try {
        ok = consume(piece);
      } catch (...) {
        ok = false;
      }
      lock.lock();
      if (!ok) {
        failed = true;
        queue.clear();
        queued = 0;
      } else {
        queued -= piece.size();
      }
      piece.clear();
      spare.push_back(std::move(piece));
      changed.notify_all();
    }
  }

  bool fits(std::size_t bytes) const { return queued == 0 || queued + bytes <= maxQueued; }

  // Hands the gathered piece to the thread, waiting while the queue is full. Holds `lock`.
  void send(std::unique_lock<std::mutex>& lock) {
    if (filling.empty() || failed) return;
    changed.wait(lock, [&] { return fits(filling.size()) || failed; });
    if (failed) return;
    // The thread first: a system that can't start one fails the pipe, rather than leaving
    // bytes queued that nothing will take.
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        failed = true;
        return;
      }
    }
    queued += filling.size();
    queue.push_back(std::move(filling));
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    } else {
      filling = {};
    }
    changed.notify_all();
  }
};

BytePipe::BytePipe(Consume consume, std::size_t maxQueued) : shared_(std::make_unique<Shared>()) {
  shared_->consume = std::move(consume);
  shared_->maxQueued = std::max(maxQueued, kPieceSize);
}

BytePipe::~BytePipe() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

bool BytePipe::push(std::span<const std::uint8_t> bytes) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  while (!bytes.empty() && !s.failed) {
    if (s.filling.capacity() < kPieceSize) s.filling.reserve(kPieceSize);
    const std::size_t take = std::min(bytes.size(), kPieceSize - s.filling.size());
    s.filling.insert(s.filling.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (s.filling.size() == kPieceSize) s.send(lock);
  }
  return !s.failed;
}

bool BytePipe::hasRoom(std::size_t bytes, std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // What push() will send: the piece being gathered, with these bytes, in whole pieces.
  const std::size_t pending = s.filling.size() + bytes;
  const std::size_t sent = pending < kPieceSize ? 0 : pending - pending % kPieceSize;
  return s.changed.wait_for(lock, wait, [&] { return s.failed || s.fits(sent); });
}

bool BytePipe::drain() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.send(lock);
  s.changed.wait(lock, [&] { return s.queued == 0 || s.failed; });
  return !s.failed;
}

bool BytePipe::failed() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->failed;
}

}  // namespace pelmora
