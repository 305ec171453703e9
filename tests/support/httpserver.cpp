/*
 * Accepts loopback connections on one thread and serves each on a worker thread, which gathers a
 * request head, logs it, picks the scripted reply and sends it with the delays, pieces and cuts
 * that reply asks for. Waits on a socket also poll the read end of a wake pipe, so one byte
 * written by the destructor ends them together. The script, the request log and the connection
 * count are shared under one mutex, while the byte count and the silent flag are atomics. The
 * listening socket and the pipe must exist before the acceptor starts, and the acceptor must be
 * joined before the workers, because it is the thread that adds them.
 */
#include "httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "net/httpparse.h"

namespace pelmora::testing {

namespace {

// The longest single poll, not a limit on the wait: the loops that use it poll again when it runs
// out.
constexpr int kPollStepMs = 1000;

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Offset just past the first empty line, or npos while there is none. Bare LF line ends count as
// well, and the earlier match wins. For "GET / HTTP/1.1\r\n\r\n" the CRLF pair is found at 14 and
// the result is 18.
std::size_t headEnd(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
    return crlf + 4;
  return lf + 2;
}

// A reply whose head doesn't parse to its end counts as not asking for a close.
bool replySaysClose(std::string_view bytes) {
  http::ReplyHead head;
  return http::parseReplyHead(bytes, head).outcome == http::Outcome::Done && http::wantsClose(head);
}

// Reads errno, so it has to follow the failed call directly, with nothing between that could
// change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Reply plain(std::string bytes) {
  Reply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

Reply trickle(std::string bytes, std::size_t wholeFirst, std::size_t piece) {
  Reply reply = plain(std::move(bytes));
  reply.wholeFirst = wholeFirst;
  reply.piece = piece;
  reply.pieceDelay = std::chrono::milliseconds(20);
  return reply;
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // The i * 7 term alone repeats after 26 bytes; i / 251 shifts it by one letter at each 251st
  // byte. Byte 250 is 'i' (1750 % 26 = 8) and byte 251 is 'q' (1758 % 26 = 16), where 'p' would
  // stand without the shift.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string response(int status, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers, bool contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // Goes after the caller's headers; with contentLength false, the caller can give a length of its
  // own or none.
  if (contentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One accepted connection, plain or TLS, whose reads and writes give up when the server
// stops.
class HttpServer::Connection {
 public:
  Connection(const HttpServer& server, UniqueFd socket)
      : server_(server), socket_(std::move(socket)) {}
  // Runs while the socket is still open. It sends close_notify once and doesn't wait for the
  // client's. After it ssl_ is freed before socket_ closes, since members go in reverse order of
  // declaration.
  ~Connection() {
    if (ssl_ && notify_) SSL_shutdown(ssl_.get());
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For a TLS server, the handshake; false when it fails.
  bool start(SSL_CTX* tls) {
    if (tls == nullptr) return true;
    ssl_.reset(SSL_new(tls));
    // SSL_set_fd doesn't take ownership of the descriptor; socket_ still closes it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) return false;
    return tlsCall([&] { return SSL_accept(ssl_.get()); });
  }

  // Appends what comes next to `pending`; false when the client is gone or the server stops.
  bool readMore(std::string& pending) {
    char buffer[4096];
    if (ssl_) {
      std::size_t got = 0;
      if (!tlsCall([&] { return SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got); }))
        return false;
      pending.append(buffer, got);
      return true;
    }
    for (;;) {
      if (!server_.waitFor(socket_.get(), POLLIN)) return false;
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      // The socket is non-blocking, so a wakeup with nothing to read leads back to the wait. A
      // result of 0 means the client closed its side and falls through to false.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return false;
    }
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        std::size_t sent = 0;
        // OpenSSL wants a retried write to get the same data again. `data` moves on only after a
        // success, so each retry inside tlsCall repeats the same pointer and length.
        if (!tlsCall([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &sent); }))
          return false;
        server_.sent_ += sent;
        data.remove_prefix(sent);
        continue;
      }
      // Sends first and waits only when the socket's buffer is full. With MSG_NOSIGNAL a client
      // that has gone gives EPIPE here instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        server_.sent_ += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!server_.waitFor(socket_.get(), POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // The connection ends without close_notify, as a cut one does.
  void closeWithoutNotify() { notify_ = false; }

 private:
  // Runs a non-blocking OpenSSL call until it is done, waiting as it asks.
  template <typename Call>
  bool tlsCall(const Call& call) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an old entry left there could
      // make a plain "want read" look like a fatal error.
      ERR_clear_error();
      const int r = call();
      if (r > 0) return true;
      const int error = SSL_get_error(ssl_.get(), r);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The event comes from the error, not from the kind of call: a TLS read may need to write
        // first, and a write may need to read.
        if (server_.waitFor(socket_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
          continue;
        return false;  // the server stops
      }
      // OpenSSL forbids SSL_shutdown after a fatal error; the client's close_notify is none.
      if (error != SSL_ERROR_ZERO_RETURN) notify_ = false;
      return false;
    }
  }

  // The server outlives its connections, because its destructor joins the workers that own them.
  const HttpServer& server_;
  UniqueFd socket_;
  SslPtr ssl_;
  bool notify_ = true;
};

HttpServer::HttpServer() { start(); }

HttpServer::HttpServer(const TlsIdentity& tls) {
  tls_.reset(SSL_CTX_new(TLS_server_method()));
  // The key is loaded after the certificate, so OpenSSL also refuses a key that doesn't belong to
  // it.
  if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), tls.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_.get(), tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("can't load the TLS server's certificate or key");
  // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a client that goes away
  // must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Comes last, because workers use tls_ as soon as the acceptor runs.
  start();
}

void HttpServer::start() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  wakeRead_ = UniqueFd(pipeFds[0]);
  wakeWrite_ = UniqueFd(pipeFds[1]);

  listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("bind");
  // From here on the kernel queues clients, so a test can connect as soon as the constructor
  // returns, even if the acceptor hasn't run yet.
  if (::listen(listen_.get(), 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  // Port 0 let the system choose; this asks which port it took.
  if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("getsockname");
  port_ = ntohs(address.sin_port);
  // The thread starts once the descriptors and port_ are set. They don't change after that, so
  // they are read without the mutex.
  acceptor_ = std::thread(&HttpServer::acceptLoop, this);
}

HttpServer::~HttpServer() {
  // The byte is never read, so the pipe stays readable and wakes every waiting thread.
  const char stop = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_.get(), &stop, 1);
  // Once the acceptor has ended nothing adds to workers_, so the loop below can walk it without a
  // lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
}

std::uint16_t HttpServer::port() const { return port_; }

std::string HttpServer::host() const {
  return (tls_ ? "https://127.0.0.1:" : "127.0.0.1:") + std::to_string(port_);
}

void HttpServer::on(std::string method, std::string path, Reply reply) {
  const std::lock_guard lock(mutex_);
  script_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

std::vector<std::string> HttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

int HttpServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so requests that came earlier count, and tested
  // again at the timeout for the result.
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// Doubles as a sleep that the stop signal cuts short; a pause of 0 just checks. Negative pauses
// are raised to 0, because poll takes a negative timeout as endless.
bool HttpServer::stopping(std::chrono::milliseconds pause) const {
  pollfd p{wakeRead_.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(pause.count(), 0))) > 0;
}

Reply HttpServer::next(const std::string& method, const std::string& path) {
  const std::lock_guard lock(mutex_);
  auto found = script_.find({method, path});
  if (found == script_.end() || found->second.empty()) {
    Reply notFound;
    notFound.bytes =
        response(404, "<html><body>not found</body></html>", {{"Content-Type", "text/html"}});
    return notFound;
  }
  // A copy, so the worker can send it slowly without the mutex while on() changes the queue. With
  // A and B queued, requests get A, B, B and so on, as the last entry isn't erased.
  Reply reply = found->second.front();
  if (found->second.size() > 1) found->second.erase(found->second.begin());
  return reply;
}

void HttpServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{wakeRead_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
    const int ready = ::poll(p, 2, kPollStepMs);
    if (ready < 0 && errno != EINTR) return;
    if (p[0].revents != 0) return;
    if (ready <= 0 || (p[1].revents & POLLIN) == 0) continue;
    UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // The client may have gone between poll and accept4. The listening socket is non-blocking, so
    // that gives an error here and not a thread stuck in accept.
    if (!connection) continue;
    {
      const std::lock_guard lock(mutex_);
      // Counted before the limit is tested, so connections closed for being too many are in the
      // count.
      ++connections_;
    }
    // Workers that have ended stay in the vector and still count. The 65th connection is closed
    // here, as `connection` goes out of scope.
    if (workers_.size() >= static_cast<std::size_t>(kMaxConnections)) continue;
    workers_.emplace_back(&HttpServer::serve, this, std::move(connection));
  }
}

// The stop signal is tested first and wins over a ready socket. Errors and hangups on `fd` also
// count as ready, so the caller's next read or write meets them and reports the failure.
bool HttpServer::waitFor(int fd, short events) const {
  for (;;) {
    pollfd p[2] = {{wakeRead_.get(), POLLIN, 0}, {fd, events, 0}};
    const int ready = ::poll(p, 2, kPollStepMs);
    if (ready < 0 && errno != EINTR) return false;
    if (p[0].revents != 0) return false;
    if (ready > 0 && p[1].revents != 0) return true;
  }
}

void HttpServer::serve(UniqueFd socket) {
  Connection connection(*this, std::move(socket));
  if (!connection.start(tls_.get())) return;
  std::string pending;
  auto readMore = [&] { return connection.readMore(pending); };
  // Looked at once per connection, after any TLS handshake, so answerNothing() has to be called
  // before the client connects to hold for it.
  if (silent_) {
    while (readMore()) pending.clear();
    return;
  }

  for (;;) {
    std::size_t end = headEnd(pending);
    while (end == std::string::npos) {
      // The limit is tested before a read, and a read adds at most 4096 bytes, so `pending` stays
      // within 69632 bytes.
      if (pending.size() > kMaxRequestHead || !readMore()) return;
      end = headEnd(pending);
    }
    const std::string request = pending.substr(0, end);
    // What follows the head stays in `pending`, so a second request sent along with the first is
    // found without another read.
    pending.erase(0, end);
    {
      const std::lock_guard lock(mutex_);
      // Logged before the reply's delay, so a test waiting in waitForRequests() can act while the
      // client is still without an answer.
      requests_.push_back(request);
    }
    arrived_.notify_all();

    const std::string_view requestLine =
        std::string_view(request).substr(0, request.find_first_of("\r\n"));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the path
    // "/a", a query string included if there is one. Without a second space the count is too large
    // and substr stops at the line's end; without a first one the whole line is the method and the
    // path is empty.
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 =
        requestLine.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
    const std::string method(requestLine.substr(0, space1));
    const std::string path = space1 == std::string_view::npos
                                 ? std::string()
                                 : std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
    const Reply reply = next(method, path);

    bool open = !stopping(reply.delay);
    const std::string_view toSend =
        std::string_view(reply.bytes).substr(0, std::min(reply.cutAfter, reply.bytes.size()));
    // Without a piece size the whole reply is one piece. The floor of 1 keeps the loop's step
    // above zero for an empty reply.
    const std::size_t piece =
        reply.piece > 0 ? reply.piece : std::max<std::size_t>(toSend.size(), 1);
    std::size_t at = 0;
    if (open && reply.wholeFirst > 0) {
      at = std::min(reply.wholeFirst, toSend.size());
      open = connection.sendAll(toSend.substr(0, at));
    }
    // Ten bytes with wholeFirst 4 and piece 3 go out as 4, 3 and 3, with a pause before each of
    // the last two. With wholeFirst 0 the first piece goes without a pause.
    for (; open && at < toSend.size(); at += piece) {
      if (at > 0 && stopping(reply.pieceDelay))
        open = false;
      else
        open = connection.sendAll(toSend.substr(at, piece));
    }
    // A cutAfter equal to the reply's size isn't a cut: the connection can then stay open for the
    // next request.
    if (open && reply.cutAfter < reply.bytes.size()) {
      if (reply.stallAfterCut) {
        // Silent until the server stops or the client goes away.
        while (readMore()) pending.clear();
      }
      open = false;
    }
    if (open && (reply.closeAfter || replySaysClose(reply.bytes))) open = false;
    if (!open) {
      // Has to be set before returning, because the Connection's destructor decides then whether
      // to send close_notify.
      if (!reply.tlsCloseNotify) connection.closeWithoutNotify();
      return;
    }
  }
}

}  // namespace pelmora::testing
