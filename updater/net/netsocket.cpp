// The connect of the socket layer, the same on every platform: the walk over a name's
// addresses, the deadline and the pumping. Only the system calls are the platform's own.
#include "net/netsocket.h"

#include <algorithm>

#include "base/deadline.h"

namespace pelmora::net {

Connected Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          const std::function<void()>& pump) {
  using std::chrono::milliseconds;
  close();
  error_ = {};
  std::vector<Address> addresses;
  const Connected found = lookUp(host, port, addresses);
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
