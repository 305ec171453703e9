// The socket layer on Winsock 2: getaddrinfo, non-blocking connect, select.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/multibyte_win32.h"
#include "base/uniquehandle.h"
#include "net/netsocket.h"

namespace pelmora::net {

namespace {

using std::chrono::milliseconds;

// Winsock is started once for the process and left running: its end comes with the process.
// Its result: 0, or the code WSAStartup failed with.
int winsockStarted() {
  // A local static is initialised once even when threads race for it, which matters because lookUp
  // runs both on the caller's thread and on the lookup's own.
  static const int result = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

// SOCKET is an unsigned type, so a closed one is told by INVALID_SOCKET and not by a negative
// value; it is closed with closesocket, not as a file is.
struct SocketTraits {
  using Handle = SOCKET;
  static SOCKET invalid() noexcept { return INVALID_SOCKET; }
  static void close(SOCKET s) noexcept { ::closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

using AddrInfoPtr = std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)>;

// Splits the wait into whole seconds and microseconds: 1250 ms gives 1 s and 250000 us. A negative
// wait becomes 0, a mere look.
timeval toTimeval(milliseconds wait) {
  const auto ms = std::max<std::int64_t>(wait.count(), 0);
  return {static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

// Connect watches for writability as Write does, and for failure as well.
enum class Want { Read, Write, Connect };

// Waits at most `wait` for `s`. A connect that fails shows in the except set, not as writable.
// A failure goes to `error`: select's own, or the connect's.
Ready waitFor(SOCKET s, Want want, milliseconds wait, OsError& error) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (want == Want::Read) FD_SET(s, &readable);
  if (want != Want::Read) FD_SET(s, &writable);
  if (want == Want::Connect) FD_SET(s, &failed);
  timeval timeout = toTimeval(wait);
  // Winsock ignores the first argument. The sets are rewritten to hold only the sockets that are
  // ready, so they are filled afresh on each call.
  const int ready = ::select(0, &readable, &writable, &failed, &timeout);
  if (ready == 0) return Ready::Timeout;
  if (ready < 0) {
    error = osError("select", ::WSAGetLastError());
    return Ready::Failed;
  }
  // Only Want::Connect puts the socket in this set, so a Read or Write wait never takes this
  // branch. The reason for the failure is kept on the socket, in SO_ERROR, rather than in
  // WSAGetLastError.
  if (FD_ISSET(s, &failed)) {
    int code = 0;
    int length = sizeof code;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0)
      error = osError("getsockopt", ::WSAGetLastError());
    else
      error = osError("connect", code);
    return Ready::Failed;
  }
  return Ready::Yes;
}

Io failure(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET ? Io::Reset
                                                                                     : Io::Failed;
}

// At most this much per send or recv call, which take an int.
constexpr std::size_t kMaxCall = 1u << 30;

// A span of 3 GiB would not fit an int; it is cut to 1073741824 bytes, and the count returned
// tells the caller how much is left for further calls.
int callSize(std::size_t n) { return static_cast<int>(std::min(n, kMaxCall)); }

}  // namespace

struct Socket::Handle {
  UniqueSocket s;
};

// These need the complete Handle defined above, to be able to delete it.
Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;

// Destroys the Handle and with it the socket it owns; on a Socket already closed it does nothing.
void Socket::close() { handle_.reset(); }

Connected Socket::lookUp(const std::string& host, std::uint16_t port, bool literalOnly,
                         std::vector<Address>& addresses, OsError& error) {
  // Refused, not Resolve: lookUpPumping reads Resolve from its literal try as "not a literal" and
  // would go on to start a thread, while any other result ends the connect at once with this
  // error.
  if (const int e = winsockStarted(); e != 0) {
    error = osError("WSAStartup", e);
    return Connected::Refused;
  }
  // UTF-16, for the lookup of internationalized names.
  const std::wstring name = toUtf16(host);
  // GetAddrInfoW takes an empty name as the local computer and would return its addresses, so it
  // is turned away first. `error` stays as the caller gave it.
  if (name.empty()) return Connected::Resolve;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps the literal try from asking a name server, so it doesn't hold up the
  // window.
  hints.ai_flags = AI_NUMERICSERV | (literalOnly ? AI_NUMERICHOST : 0);
  ADDRINFOW* found = nullptr;
  if (const int e = ::GetAddrInfoW(name.c_str(), std::to_wstring(port).c_str(), &hints, &found);
      e != 0) {
    error = osError("GetAddrInfoW", e);
    return Connected::Resolve;
  }
  // Takes over the list only after success, and frees it once the addresses are copied, or if
  // copying throws.
  const AddrInfoPtr owner(found, &::FreeAddrInfoW);
  copyAddresses(found, addresses);
  return Connected::Yes;
}

Socket Socket::startConnect(const Address& address, bool& connected, OsError& error) {
  // Not inherited by programs the updater starts (it launches Pelmora.exe).
  UniqueSocket s(::WSASocketW(address.family, address.type, address.protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) {
    error = osError("WSASocketW", ::WSAGetLastError());
    return {};
  }
  // Has to come before connect, which would otherwise block the window's thread past its deadline.
  // It stays in force for later sends and receives, so these pass no flag for it.
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
    error = osError("ioctlsocket", ::WSAGetLastError());
    return {};
  }
  connected = ::connect(s.get(), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                        static_cast<int>(address.bytes.size())) == 0;
  if (!connected) {
    // WSAEWOULDBLOCK means the connect is under way, to be finished through waitConnected. The
    // code is read before `s` goes, as closing the socket could replace it.
    if (const int e = ::WSAGetLastError(); e != WSAEWOULDBLOCK) {
      error = osError("connect", e);
      return {};
    }
  }
  Socket started;
  started.handle_ = std::make_unique<Handle>(Handle{std::move(s)});
  return started;
}

// Needs an open socket, as startConnect returns it. No SO_ERROR check follows a Yes, because here
// a failed connect shows in the except set.
Ready Socket::waitConnected(milliseconds wait) {
  return waitFor(handle_->s.get(), Want::Connect, wait, error_);
}

IoResult Socket::send(std::span<const char> bytes) {
  if (!handle_) return {Io::Failed};
  const int n = ::send(handle_->s.get(), bytes.data(), callSize(bytes.size()), 0);
  if (n >= 0) return {Io::Data, static_cast<std::size_t>(n)};
  // Kept in a variable at once, since a later Winsock call may overwrite it.
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {Io::Again};
  error_ = osError("send", error);
  return {failure(error)};
}

IoResult Socket::receive(std::span<char> into) {
  if (!handle_) return {Io::Failed};
  const int n = ::recv(handle_->s.get(), into.data(), callSize(into.size()), 0);
  if (n > 0) return {Io::Data, static_cast<std::size_t>(n)};
  // The peer has closed its side, provided that `into` was not empty.
  if (n == 0) return {Io::Eof};
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {Io::Again};
  error_ = osError("recv", error);
  return {failure(error)};
}

Ready Socket::waitReadable(milliseconds wait) {
  // A closed Socket gives Failed at once and leaves error_ as it was.
  return handle_ ? waitFor(handle_->s.get(), Want::Read, wait, error_) : Ready::Failed;
}

Ready Socket::waitWritable(milliseconds wait) {
  return handle_ ? waitFor(handle_->s.get(), Want::Write, wait, error_) : Ready::Failed;
}

bool Socket::alive() const {
  if (!handle_) return false;
  // This method is const and leaves lastError() alone, so waitFor gets an error of its own to
  // fill.
  OsError ignored;
  if (waitFor(handle_->s.get(), Want::Read, milliseconds{0}, ignored) != Ready::Yes) return true;
  char c = 0;
  // The socket is readable: waiting bytes or the peer's close make `n` 1 or 0 and rule out reuse.
  // Peeking takes nothing out of the stream.
  const int n = ::recv(handle_->s.get(), &c, 1, MSG_PEEK);
  return n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
}

}  // namespace pelmora::net
