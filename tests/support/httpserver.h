// A scripted HTTP/1.1 server on loopback for tests: replies are raw bytes queued per method
// and path, with delays, pieces, cuts and stalls to show a client's failure paths, in plain
// HTTP or over TLS (OpenSSL). It listens on 127.0.0.1 at a port the system picks and serves
// on threads of its own (one per connection), so it never blocks the test thread; the
// destructor stops and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include "base/opensslptr.h"
#include "base/uniquehandle.h"

namespace pelmora::testing {

struct Reply {
  std::string bytes;                         // raw bytes to send (status line, headers, body)
  std::chrono::milliseconds delay{0};        // wait this long before sending anything
  std::size_t piece = 0;                     // if >0, send in pieces of this many bytes ...
  std::chrono::milliseconds pieceDelay{0};   // ... with this pause between pieces ...
  std::size_t wholeFirst = 0;                // ... after sending this many bytes at once
  std::size_t cutAfter = std::string::npos;  // send only this many bytes of `bytes`, then:
  bool stallAfterCut = false;  // false: close the connection; true: keep it open, send nothing
                               // more (until the server stops)
  bool closeAfter = false;     // close the connection after sending the whole reply
  bool tlsCloseNotify = true;  // TLS: end with close_notify when closing (false: just close)
};

// The certificate and key of a TLS server, as PEM files.
struct TlsIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// `bytes` sent at once.
Reply plain(std::string bytes);
// `bytes` with the first `wholeFirst` sent at once and the rest in pieces of `piece` bytes
// 20 ms apart: a server that keeps every byte well within a read limit.
Reply trickle(std::string bytes, std::size_t wholeFirst, std::size_t piece);
// `size` bytes of a pattern that doesn't repeat within a block.
std::string pattern(std::size_t size);

// "HTTP/1.1 <status> <reason>\r\n", the headers, "Content-Length: <size>" when asked, the empty
// line and the body.
std::string response(int status, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     bool contentLength = true);

class HttpServer {
 public:
  // Most connections served over the server's life; further ones are accepted and closed.
  static constexpr int kMaxConnections = 64;
  // Longest request head read; a longer one closes the connection.
  static constexpr std::size_t kMaxRequestHead = 65536;

  HttpServer();  // binds 127.0.0.1 port 0 and starts serving
  // The same over TLS (any version OpenSSL allows by default); throws if the identity can't
  // be loaded.
  explicit HttpServer(const TlsIdentity& tls);
  ~HttpServer();  // stops serving, closes every connection (also stalled ones), joins threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string host() const;  // "127.0.0.1:<port>", after "https://" for a TLS server

  // Queues `reply` for requests with this method and path; the last one queued repeats.
  // Unscripted requests get a 404 with a small body. A reply whose head says
  // "Connection: close" closes the connection after it, as closeAfter does.
  void on(std::string method, std::string path, Reply reply);

  // From now on the server reads whatever arrives and answers nothing, whatever it looks like:
  // a peer that stalls a TLS handshake. (A ClientHello's random bytes can hold an empty line,
  // which a scripted server would take for a request head and answer.)
  void answerNothing() { silent_ = true; }

  // Raw bytes of every request head received (up to and including the empty line), in order.
  std::vector<std::string> requests() const;
  // Bytes of replies handed to the connections so far (TLS: before encryption).
  std::uint64_t bytesSent() const { return sent_; }
  // Connections accepted so far.
  int connections() const;
  // Waits until at least n request heads have arrived; false after `limit`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  class Connection;
  void start();
  void acceptLoop();
  void serve(UniqueFd socket);
  Reply next(const std::string& method, const std::string& path);
  // Waits up to `pause` for the stop signal; true when the server is stopping.
  bool stopping(std::chrono::milliseconds pause) const;
  // Waits until `fd` has `events` (POLLIN, POLLOUT); false when the server stops first.
  bool waitFor(int fd, short events) const;

  SslCtxPtr tls_;  // null for plain HTTP
  UniqueFd listen_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> script_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  mutable std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> silent_{false};
  int active_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace pelmora::testing
