// The socket layer on POSIX sockets: getaddrinfo, non-blocking connect, poll.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/uniquehandle.h"
#include "net/netsocket.h"

namespace pelmora::net {

// Defined only here, so the header needs no system types. Freeing a Handle destroys its UniqueFd,
// which closes the descriptor.
struct Socket::Handle {
  UniqueFd fd;
};

namespace {

using std::chrono::milliseconds;
using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A negative wait becomes 0, since poll takes a negative timeout as "wait for ever": -5 ms polls
// once and returns.
int pollMs(milliseconds wait) { return static_cast<int>(std::max<std::int64_t>(wait.count(), 0)); }

// Waits for `events` on `fd` at most `wait`; EINTR restarts the wait (with the full time: a
// signal is rare, and the callers' deadlines bound them anyway). A failure goes to `error`.
Ready waitFor(int fd, short events, milliseconds wait, OsError& error) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, pollMs(wait));
    // poll also reports errors and hang-ups nobody asked for, so Yes means that the next call
    // won't block, not that the connection is sound.
    if (ready > 0) return Ready::Yes;
    if (ready == 0) return Ready::Timeout;
    if (errno != EINTR) {
      error = lastOsError("poll");
      return Ready::Failed;
    }
  }
}

// getaddrinfo's own codes, and its EAI_SYSTEM that leaves the cause in errno.
OsError lookupError(int code) {
  if (code == EAI_SYSTEM) return lastOsError("getaddrinfo");
  // These codes are not errno values, so their text must come from gai_strerror.
  return {"getaddrinfo", code, ::gai_strerror(code)};
}

Io failure(int error) { return error == ECONNRESET || error == EPIPE ? Io::Reset : Io::Failed; }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// Defaulted here rather than in the header because unique_ptr can delete a Handle only where that
// type is complete. A moved-from Socket is left closed.
Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;

void Socket::close() { handle_.reset(); }

Connected Socket::lookUp(const std::string& host, std::uint16_t port, bool literalOnly,
                         std::vector<Address>& addresses, OsError& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name is looked up. With AI_NUMERICHOST a name
  // fails without asking a name server, which is why lookUpPumping can try a literal on the
  // caller's own thread.
  hints.ai_flags = AI_NUMERICSERV | (literalOnly ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      e != 0) {
    error = lookupError(e);
    return Connected::Resolve;
  }
  // Frees the list on every way out, also if copying the addresses throws.
  const AddrInfoPtr owner(found, &::freeaddrinfo);
  copyAddresses(found, addresses);
  return Connected::Yes;
}

Socket Socket::startConnect(const Address& address, bool& connected, OsError& error) {
  UniqueFd s(
      ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
  if (!s) {
    error = lastOsError("socket");
    return {};
  }
  connected = ::connect(s.get(), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                        static_cast<socklen_t>(address.bytes.size())) == 0;
  // EINPROGRESS is the usual answer of a non-blocking connect: the socket is returned open with
  // `connected` false, and connect() goes on to waitConnected.
  if (!connected && errno != EINPROGRESS) {
    error = lastOsError("connect");
    return {};
  }
  Socket started;
  started.handle_ = std::make_unique<Handle>(Handle{std::move(s)});
  return started;
}

Ready Socket::waitConnected(milliseconds wait) {
  const Ready ready = waitFor(handle_->fd.get(), POLLOUT, wait, error_);
  if (ready != Ready::Yes) return ready;
  // A failed connect makes the socket writable too, so only SO_ERROR tells the two apart: 0 means
  // the connection is made.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(handle_->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error_ = lastOsError("getsockopt");
    return Ready::Failed;
  }
  if (error != 0) {
    error_ = osError("connect", error);
    return Ready::Failed;
  }
  return Ready::Yes;
}

IoResult Socket::send(std::span<const char> bytes) {
  if (!handle_) return {Io::Failed};
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
    // ends the process. Fewer bytes than given may go; the caller sends the rest.
    const ssize_t n = ::send(handle_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return {Io::Data, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {Io::Again};
    error_ = lastOsError("send");
    return {failure(error_.code)};
  }
}

IoResult Socket::receive(std::span<char> into) {
  if (!handle_) return {Io::Failed};
  for (;;) {
    const ssize_t n = ::recv(handle_->fd.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {Io::Data, static_cast<std::size_t>(n)};
    // Zero means the peer's orderly close only if `into` has room for at least one byte.
    if (n == 0) return {Io::Eof};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {Io::Again};
    error_ = lastOsError("recv");
    return {failure(error_.code)};
  }
}

Ready Socket::waitReadable(milliseconds wait) {
  return handle_ ? waitFor(handle_->fd.get(), POLLIN, wait, error_) : Ready::Failed;
}

Ready Socket::waitWritable(milliseconds wait) {
  return handle_ ? waitFor(handle_->fd.get(), POLLOUT, wait, error_) : Ready::Failed;
}

bool Socket::alive() const {
  if (!handle_) return false;
  pollfd p{handle_->fd.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready == 0) return true;
  if (ready < 0) return false;
  char c = 0;
  // Something is pending. Peeking leaves it in place: a byte gives 1 and a close gives 0, both
  // unfit for reuse; only "would block" still counts as alive.
  const ssize_t n = ::recv(handle_->fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && wouldBlock(errno);
}

}  // namespace pelmora::net
