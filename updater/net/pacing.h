// The HTTP client's time rules as values: a limit that ends a wait (and which failure its end
// is), the earlier of two, and the minimum-progress rule over a sliding window. The client
// (httpclient.cpp) starts and combines them; nothing here waits or reads a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "net/httpclient.h"
#include "net/netsocket.h"

namespace pelmora::net {

// When a wait must end at the latest, and which failure its end is.
struct Limit {
  Clock::time_point at = Clock::time_point::max();
  HttpError error = HttpError::None;
};

inline Limit earlier(const Limit& a, const Limit& b) { return b.at < a.at ? b : a; }

inline Limit limitAfter(std::chrono::milliseconds span, HttpError error) {
  return {Clock::now() + span, error};
}

// The minimum-progress rule over a sliding window: at least `need` body bytes within every
// `window`. It breaks `window` after the arrival of the need-th most recent byte (or after
// the start, while fewer have come), so only the receives holding the last `need` bytes are
// kept: at most `need` entries, each of one receive.
class ProgressWatch {
 public:
  void start(std::uint64_t need, std::chrono::milliseconds window) {
    *this = ProgressWatch{};
    active_ = need > 0;
    need_ = need;
    window_ = window;
    start_ = Clock::now();
  }
  void stop() { *this = ProgressWatch{}; }

  void add(std::uint64_t bytes) {
    if (!active_ || bytes == 0) return;
    total_ += bytes;
    recent_.push_back({total_, Clock::now()});
    // Drop receives that hold none of the last `need_` bytes.
    while (total_ >= need_ && recent_.front().totalAfter <= total_ - need_) recent_.pop_front();
  }

  Limit limit() const {
    if (!active_) return {};
    const Clock::time_point from = total_ < need_ ? start_ : recent_.front().at;
    return {from + window_, HttpError::TooSlow};
  }

 private:
  struct Arrival {
    std::uint64_t totalAfter;  // body bytes received up to and including this receive
    Clock::time_point at;
  };
  bool active_ = false;
  std::uint64_t need_ = 0;
  std::chrono::milliseconds window_{0};
  Clock::time_point start_;
  std::uint64_t total_ = 0;
  std::deque<Arrival> recent_;
};

}  // namespace pelmora::net
