// The connect of the socket layer, the same on every platform: the lookup beside the window,
// the walk over a name's addresses, the deadline and the pumping. Only the system calls are the
// platform's own.
#include "net/netsocket.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/deadline.h"

namespace pelmora::net {

namespace {

NameServerStandIn& nameServerStandIn() {
  static NameServerStandIn standIn;
  return standIn;
}

}  // namespace

void setNameServerForTests(NameServerStandIn standIn) { nameServerStandIn() = std::move(standIn); }

// A name server that doesn't answer holds getaddrinfo for seconds (10 s with one silent server,
// half a minute with three), and nothing can interrupt it. So a name is looked up on a thread
// of its own while the window goes on being pumped, within the connect's deadline; a lookup
// that outlives its caller (the deadline passed, a close left through the pump) runs on to its
// end unwatched. It shares only its result with the caller, and whichever of the two lets go
// last frees it. An address literal needs no name server and no thread.
Connected Socket::lookUpPumping(const std::string& host, std::uint16_t port,
                                Clock::time_point deadline, const std::function<void()>& pump,
                                std::vector<Address>& addresses) {
  using std::chrono::milliseconds;
  OsError literalError;
  if (const Connected literal = lookUp(host, port, true, addresses, literalError);
      literal != Connected::Resolve) {
    error_ = std::move(literalError);  // Winsock that can't start: nothing to look up with
    return literal;
  }

  struct Result {
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    Connected found = Connected::Resolve;
    std::vector<Address> addresses;
    OsError error;
  };
  const auto result = std::make_shared<Result>();
  auto lookUpName = [result, host, port, standIn = nameServerStandIn()] {
    Connected found = Connected::Resolve;
    std::vector<Address> list;
    OsError error;
    try {
      const std::optional<std::string> name = standIn ? standIn(host) : host;
      if (name) found = lookUp(*name, port, false, list, error);
    } catch (...) {  // out of memory (or a test's stand-in threw): as a name not found
      found = Connected::Resolve;
      list.clear();
    }
    {
      const std::lock_guard lock(result->mutex);
      result->found = found;
      result->addresses = std::move(list);
      result->error = std::move(error);
      result->done = true;
    }
    result->over.notify_all();
  };
  try {
    std::thread(lookUpName).detach();
  } catch (const std::exception&) {  // no thread to be had: look up here, the window waiting
    lookUpName();
  }

  std::unique_lock lock(result->mutex);
  for (;;) {
    const milliseconds step = std::clamp(remaining(deadline), milliseconds{0}, kConnectStep);
    if (result->over.wait_for(lock, step, [&result] { return result->done; })) break;
    if (remaining(deadline) <= milliseconds{0}) return Connected::Timeout;
    lock.unlock();
    if (pump) pump();
    lock.lock();
  }
  addresses = std::move(result->addresses);
  error_ = std::move(result->error);
  return result->found;
}

Connected Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          const std::function<void()>& pump) {
  using std::chrono::milliseconds;
  close();
  error_ = {};
  std::vector<Address> addresses;
  const Connected found = lookUpPumping(host, port, deadline, pump, addresses);
  if (found != Connected::Yes) return found;

  for (const Address& address : addresses) {
    bool connected = false;
    Socket started = startConnect(address, connected, error_);
    if (!started.isOpen()) continue;
    while (!connected) {
      const milliseconds left = remaining(deadline);
      if (left <= milliseconds{0}) {
        error_ = {};  // out of time, not failed: an earlier address's reason isn't this one's
        return Connected::Timeout;
      }
      const Ready ready = started.waitConnected(std::min(kConnectStep, left));
      if (ready == Ready::Failed) {
        error_ = started.error_;
        break;
      }
      if (ready == Ready::Timeout) {
        if (pump) pump();
        continue;
      }
      connected = true;
    }
    if (!connected) continue;
    *this = std::move(started);
    return Connected::Yes;
  }
  return Connected::Refused;
}

}  // namespace pelmora::net
