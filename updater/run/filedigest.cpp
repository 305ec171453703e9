#include "run/filedigest.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/opensslptr.h"
#include "system/lowpriority.h"

namespace pelmora {
namespace {

// What is read and hashed at a time; also how long, at most, the background thread takes to
// see that finish() has taken over.
constexpr std::size_t kPiece = std::size_t{256} << 10;
// How often the background thread looks for more of the file while the writer is behind.
constexpr std::chrono::milliseconds kPoll{5};

}  // namespace

struct FileDigest::State {
  TempFile& file;
  MdCtxPtr context;
  // Owned by whichever thread hashes: the background one until it has been joined, then
  // finish().
  std::uint64_t hashed = 0;
  std::vector<std::uint8_t> buffer;
  bool failed = false;
  OsError error;

  std::mutex mutex;
  std::condition_variable stopping;
  bool stop = false;               // guarded by `mutex`
  LowPriority* lowered = nullptr;  // the running thread's, guarded by `mutex`
  std::thread thread;

  explicit State(TempFile& followed) : file(followed) {}

  bool begin() {
    context.reset(EVP_MD_CTX_new());
    hashed = 0;
    failed = false;
    error = {};
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1) return true;
    failed = true;
    error = {"EVP_DigestInit_ex", 0, "the SHA-256 can't be taken"};
    return false;
  }

  // Reads and hashes the next `bytes` of the file.
  bool step(std::size_t bytes) {
    buffer.resize(bytes);
    if (!file.readWritten(hashed, buffer, error)) return false;
    if (EVP_DigestUpdate(context.get(), buffer.data(), buffer.size()) != 1) {
      error = {"EVP_DigestUpdate", 0, "the SHA-256 can't be taken"};
      return false;
    }
    hashed += bytes;
    return true;
  }

  void follow() {
    LowPriority low;
    std::unique_lock lock(mutex);
    lowered = &low;
    while (!stop) {
      const std::uint64_t available = file.written() - hashed;
      if (available == 0) {
        stopping.wait_for(lock, kPoll, [this] { return stop; });
        continue;
      }
      lock.unlock();
      const bool ok = step(static_cast<std::size_t>(std::min<std::uint64_t>(available, kPiece)));
      lock.lock();
      if (!ok) {
        failed = true;
        break;
      }
    }
    lowered = nullptr;
  }

  void start() {
    if (failed) return;
    try {
      thread = std::thread([this] { follow(); });
    } catch (const std::system_error&) {
      // Nothing read behind the writer: finish() reads all of it.
    }
  }

  // Stops the background thread, letting it go on at normal priority until it sees that it
  // should, so that a thread that gives way to busy work isn't waited for behind it.
  void halt() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
      if (lowered) lowered->raise();
    }
    stopping.notify_all();
    if (thread.joinable()) thread.join();
    stop = false;
  }
};

FileDigest::FileDigest(TempFile& file) : state_(std::make_unique<State>(file)) {
  if (state_->begin()) state_->start();
}

FileDigest::~FileDigest() { state_->halt(); }

void FileDigest::restart() {
  state_->halt();
  if (state_->begin()) state_->start();
}

std::optional<FileDigest::Digest> FileDigest::finish() {
  State& s = *state_;
  s.halt();
  if (s.failed) return std::nullopt;
  const std::uint64_t whole = s.file.written();
  while (s.hashed < whole) {
    if (!s.step(static_cast<std::size_t>(std::min<std::uint64_t>(whole - s.hashed, kPiece)))) {
      s.failed = true;
      return std::nullopt;
    }
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(s.context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    s.failed = true;
    s.error = {"EVP_DigestFinal_ex", 0, "the SHA-256 can't be taken"};
    return std::nullopt;
  }
  s.failed = true;  // the context is spent: only a restart() hashes again
  return digest;
}

const OsError& FileDigest::lastError() const { return state_->error; }

}  // namespace pelmora
