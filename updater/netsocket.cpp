// The connect of the socket layer, the same on every platform: the walk over a name's
// addresses, the deadline and the pumping. Only the system calls are the platform's own.
#include <algorithm>

#include "deadline.h"
#include "netsocket.h"

namespace pelmora::net {

Connected Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          const std::function<void()>& pump) {
  using std::chrono::milliseconds;
  close();
  std::vector<Address> addresses;
  const Connected found = lookUp(host, port, addresses);
  if (found != Connected::Yes) return found;

  for (const Address& address : addresses) {
    bool connected = false;
    Socket started = startConnect(address, connected);
    if (!started.isOpen()) continue;
    while (!connected) {
      const milliseconds left = remaining(deadline);
      if (left <= milliseconds{0}) return Connected::Timeout;
      const Ready ready = started.waitConnected(std::min(kConnectStep, left));
      if (ready == Ready::Failed) break;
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
