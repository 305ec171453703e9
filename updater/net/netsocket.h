// The updater's TCP connection to its server, behind a small platform-neutral interface:
// name lookup, a non-blocking connect that pumps the window while it waits, sends and
// receives that never wait, and readiness waits that never block longer than they are told. The connect, with
// its deadline and pumping, is written once (netsocket.cpp) over a few steps that POSIX
// sockets (netsocket_posix.cpp) and Winsock 2 (netsocket_win32.cpp) each implement, as they do
// the rest. Knows nothing of HTTP. Runs on the caller's (user-interface) thread, but for the
// lookup of a name, which runs on a thread of its own while the caller waits and pumps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "system/oserror.h"

namespace pelmora::net {

using Clock = std::chrono::steady_clock;

// The longest a connect waits between two calls of its pump.
inline constexpr std::chrono::milliseconds kConnectStep{125};

enum class Connected {
  Yes,
  Resolve,  // the name could not be looked up
  Refused,  // no address of the name took the connection (refused, unreachable, failed)
  Timeout,  // the deadline passed while looking the name up or connecting
};

enum class Io {
  Data,     // `bytes` bytes went (at least one)
  Eof,      // receive only: the peer closed its side in order
  Reset,    // the peer reset the connection
  Failed,   // any other failure of the connection
  Again,    // nothing could go without waiting: wait for readiness, then try again
};

struct IoResult {
  Io status = Io::Failed;
  std::size_t bytes = 0;
};

enum class Ready {
  Yes,
  Timeout,
  Failed,
};

class Socket {
 public:
  Socket();
  ~Socket();  // closes the connection
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // Closes any connection held, looks up `host` and connects to the first of its addresses
  // that takes the connection, the lookup and the connect together waiting until `deadline`
  // at most and calling `pump` every kConnectStep while they wait. What `pump` throws leaves
  // connect() at once; a lookup under way is then left to end on its own.
  Connected connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                    const std::function<void()>& pump);
  bool isOpen() const { return handle_ != nullptr; }
  void close();

  // Sends what fits of `bytes` now.
  IoResult send(std::span<const char> bytes);
  // Receives what has come, up to into.size() bytes.
  IoResult receive(std::span<char> into);
  // Waits at most `wait` until a receive (or a send) would not block.
  Ready waitReadable(std::chrono::milliseconds wait);
  Ready waitWritable(std::chrono::milliseconds wait);

  // Open with nothing waiting on it: not the peer's close, an error, or bytes nobody asked
  // for. Only then may a kept connection carry another request.
  bool alive() const;

  // The system's error behind the last failure (a Resolve or Refused connect, a failed send,
  // receive or wait); for a log only. A connect tried on several addresses keeps the last one's.
  const OsError& lastError() const { return error_; }

 private:
  // The owner of the system's handle (a descriptor, or a Winsock SOCKET); null when closed.
  struct Handle;
  std::unique_ptr<Handle> handle_;

  // One address of a name, as the lookup gave it.
  struct Address {
    int family = 0;
    int type = 0;
    int protocol = 0;
    std::vector<unsigned char> bytes;  // the sockaddr
  };
  // Copies the system's list of a name's addresses (addrinfo, ADDRINFOW) into `addresses`.
  template <class AddrInfo>
  static void copyAddresses(const AddrInfo* list, std::vector<Address>& addresses) {
    for (const AddrInfo* a = list; a != nullptr; a = a->ai_next) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(a->ai_addr);
      addresses.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                           std::vector<unsigned char>(bytes, bytes + a->ai_addrlen)});
    }
  }
  // Looks `host` up for connect(): an address literal at once, a name on a thread of its own
  // until `deadline`, pumping meanwhile; Timeout once the deadline has passed.
  Connected lookUpPumping(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          const std::function<void()>& pump, std::vector<Address>& addresses);
  // The steps of connect() that each platform implements.
  // Looks `host` up (only as an address literal when `literalOnly`): Yes with its addresses in
  // the system's order, else why there are none, with the system's reason in `error`. Static,
  // as it may run on a thread that outlives the socket.
  static Connected lookUp(const std::string& host, std::uint16_t port, bool literalOnly,
                          std::vector<Address>& addresses, OsError& error);
  // Opens a non-blocking socket and starts connecting it to `address`; closed when that fails
  // at once, with the system's reason in `error`. `connected` says whether it is done already.
  static Socket startConnect(const Address& address, bool& connected, OsError& error);
  // Waits at most `wait` for the connect started: Yes once it is made, Failed when it failed
  // (why in error_).
  Ready waitConnected(std::chrono::milliseconds wait);
  OsError error_;
};

// For tests only: a stand-in for the name server, so that a lookup on loopback can be made slow
// or fail. It is given every name that isn't an address literal, on the lookup's own thread,
// and may block there as a silent name server would; it answers with the name the system looks
// up in its place, or nothing for a name that doesn't exist. Empty, as shipped: the system
// looks up the name itself. Set it between connects, on the thread that connects: each lookup
// keeps the stand-in it started with.
using NameServerStandIn = std::function<std::optional<std::string>(const std::string& name)>;
void setNameServerForTests(NameServerStandIn standIn);

}  // namespace pelmora::net
