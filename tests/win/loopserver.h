// A loopback HTTP server for the Windows-side tests, on Winsock in a thread of the test
// program: it listens on 127.0.0.1 at a port the system picks, takes one connection at a time,
// reads each request head on it (a kept connection carries several) and answers it with
// what the test's handler returns, closing the connection after a reply that says
// "Connection: close". It records every request head and counts connections. Its bytes go
// over the socket itself, or through a channel the test makes for each connection (TLS).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

// A socket listening on 127.0.0.1 at a port the system picks, which goes to `port`; or
// INVALID_SOCKET. Winsock must be started.
inline SOCKET listenOnLoopback(std::uint16_t& port) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(listener);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// What one connection's bytes go through.
class Channel {
 public:
  virtual ~Channel() = default;
  // As recv and send: the bytes moved, 0 at the end of the stream, less on failure.
  virtual int receive(char* data, int size) = 0;
  virtual int send(const char* data, int size) = 0;
};

// A connection's channel over its socket; null ends the connection at once.
using ChannelMaker = std::function<std::unique_ptr<Channel>(SOCKET)>;

class SocketChannel : public Channel {
 public:
  explicit SocketChannel(SOCKET s) : s_(s) {}
  int receive(char* data, int size) override { return ::recv(s_, data, size, 0); }
  int send(const char* data, int size) override { return ::send(s_, data, size, 0); }

 private:
  SOCKET s_;
};

class LoopServer {
 public:
  // The reply bytes for one request head (request line and headers, up to the empty line).
  using Handler = std::function<std::string(const std::string& head)>;

  explicit LoopServer(Handler handler, ChannelMaker channels = {})
      : handler_(std::move(handler)), channels_(std::move(channels)) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = listenOnLoopback(port_);
    if (listener_ == INVALID_SOCKET) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopServer() { stop(); }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // The next reply longer than `bytes` stops after that many bytes until release(): a download
  // under way, for as long as the test needs to look at it.
  void holdAfter(std::size_t bytes) { holdAfter_ = bytes; }
  void release() { held_ = false; }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Stops listening and ends the connection being served.
  void stop() {
    if (stopping_.exchange(true)) return;
    ::closesocket(listener_);
    {
      std::lock_guard lock(mutex_);
      if (current_ != INVALID_SOCKET) ::shutdown(current_, SD_BOTH);
    }
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
  }

  // A whole reply with a body and its length; to a HEAD request, the head alone.
  static std::string reply(const std::string& head, const std::string& status,
                           const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: text/html\r\n\r\n";
    if (head.rfind("HEAD ", 0) != 0) out += body;
    return out;
  }

 private:
  void serve() {
    while (!stopping_) {
      const SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        current_ = s;
      }
      serveConnection(s);
      {
        std::lock_guard lock(mutex_);
        current_ = INVALID_SOCKET;
      }
      ::closesocket(s);
    }
  }

  void serveConnection(SOCKET s) {
    const std::unique_ptr<Channel> channel =
        channels_ ? channels_(s) : std::make_unique<SocketChannel>(s);
    if (!channel) return;
    std::string pending;
    char block[16384];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const int n = channel->receive(block, sizeof block);
        if (n <= 0) return;
        pending.append(block, static_cast<std::size_t>(n));
        continue;
      }
      const std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const std::string out = handler_(head);
      if (out.empty()) return;  // the handler closes the connection without a reply
      for (std::size_t sent = 0; sent < out.size();) {
        std::size_t length = out.size() - sent;
        if (sent < holdAfter_ && out.size() > holdAfter_) length = holdAfter_ - sent;
        const int n = channel->send(out.data() + sent,
                                    static_cast<int>(std::min<std::size_t>(length, 1 << 20)));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
        if (sent == holdAfter_ && out.size() > holdAfter_) {
          holdAfter_ = SIZE_MAX;
          held_ = true;
          while (held_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
      }
      if (out.find("\r\nConnection: close\r\n") < out.find("\r\n\r\n")) return;
    }
  }

  Handler handler_;
  ChannelMaker channels_;
  std::atomic<std::size_t> holdAfter_{SIZE_MAX};
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET current_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace pelmora::testing
