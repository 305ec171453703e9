// A small HTTP/1.1 client, plain or over TLS, on the socket layer (netsocket.h): it sends
// the updater's requests byte for byte and takes replies as the update server sends them. It
// knows nothing of files or windows: bodies go to a sink (or memory), and transfer progress
// and message pumping go to hooks that the window supplies. Runs on the caller's
// (user-interface) thread and blocks it; while it waits it calls the pump hook so the window
// stays alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/cookies.h"
#include "net/httpparse.h"
#include "net/proxy.h"
#include "net/tlsstream.h"
#include "system/oserror.h"

namespace pelmora {

enum class HttpError {
  None,
  Resolve,           // host name lookup failed
  Connect,           // connection refused or unreachable
  ConnectTimeout,    // no connection within the connect limit
  Send,              // the request could not be written
  Receive,           // reset or other receive failure
  ReadTimeout,       // nothing received within the read limit
  Closed,            // the server closed before the reply (or its body) was complete
  Malformed,         // unreadable status line, header or chunk framing
  LineTooLong,       // a status or header line over the line limit
  TooManyHeaders,    // more header lines than the header limit
  Status,            // a status outside the 200s, or a Location header
  BodyTooLarge,      // the body exceeds the caller's limit
  Deadline,          // a request under Pace::Deadline was not over within the request deadline
  TooSlow,           // under Pace::Progress, less than the minimum progress within its window
  ChunkSizeTooLong,  // a chunk size with more digits than the parser's limit
  ChunkExtensionTooLarge,  // more chunk-extension bytes in a body than the parser's limit
  TrailerTooLarge,         // a trailer section over the parser's limit
  Hook,                    // a hook threw; the transfer was abandoned
  Sink,                    // the body sink refused the body or a block of it, or threw
  TlsTrust,                // HTTPS: the trust could not be set up (no certificate in the PEM)
  TlsHandshake,            // HTTPS: no TLS session (not TLS on the port, nothing in common)
  TlsCertificate,          // HTTPS: the server's certificate failed (issuer, name, dates)
  TlsTruncated,            // HTTPS: a body ending at the close ended without close_notify
  ProxyRefused,            // the proxy answered CONNECT with a status outside the 200s
  ProxyAuth,               // the proxy asked (407) for authentication that could not be given
  Cancelled,               // the cancelled hook asked to stop
  Unexpected,              // an exception nobody expected ended the transfer
};

// What a failing call found out beyond its HttpError, for a log: the system's error where the
// connection failed, and what TLS said where the handshake or session failed.
struct HttpDetail {
  OsError os;
  net::TlsDetail tls;
  std::string statusLine;  // with Status: the reply's status line
  std::string exception;   // with Unexpected: what the exception said, when it said anything
  // With ProxyRefused and ProxyAuth: the proxy's status line (controls shown as '?').
  std::string proxyStatus;
  // The proxy the failing step was talking to ("proxy host:port (source)"), when there was one.
  std::string proxy;
  // With ProxyAuth: whether the request the proxy refused carried credentials.
  bool proxyCredentialsSent = false;
};

// The client's time limits, each named once here; the setters below change them.
// No connection within this, the name's lookup included: ConnectTimeout.
inline constexpr std::chrono::milliseconds kConnectLimit{120000};
// Nothing received within this (restarting with every byte), or a reply head not complete
// within this: ReadTimeout.
inline constexpr std::chrono::milliseconds kReadLimit{60000};
// Pace::Deadline: the request not over within this from its connection (TLS handshake
// included), or from sending it over a kept one, to the reply's last byte: Deadline. Bounds
// what a server stalling the handshake or trickling a small reply can hold.
inline constexpr std::chrono::milliseconds kRequestDeadline{60000};
// Pace::Progress: fewer than kProgressBytes body bytes within any kProgressWindow (counted
// from the connection, TLS handshake included, or from sending over a kept one): TooSlow. Like
// curl's --speed-limit 1024 --speed-time 60.
inline constexpr std::uint64_t kProgressBytes = 1024;
inline constexpr std::chrono::milliseconds kProgressWindow{60000};

// Which overall time rule a request keeps besides the connect and read limits.
enum class Pace {
  Deadline,  // the whole exchange within the request deadline: small replies
  Progress,  // the minimum progress in every window, however long in all: downloads
};

// A short English description of `error`, for logs and tests.
const char* describe(HttpError error);

// The Host header value: `name`, then ":port" only when the port isn't the scheme's default.
std::string hostHeader(std::string_view name, std::uint16_t port, std::uint16_t defaultPort = 80);

// Asks for the rest of a body whose first `from` bytes are already here (RFC 9110 sections
// 14.2 and 13.1.5): the server sends them only while the representation still matches
// `validator` (a strong ETag or a Last-Modified date), and the whole of it otherwise.
struct HttpResume {
  std::uint64_t from = 0;
  std::string validator;
};

// The request head as it goes out: request line, Content-Type, Host, Accept, User-Agent,
// with `resume` Range and If-Range, and when `cookie` isn't empty Cookie, each ending in
// CR LF, then the empty line.
std::string requestHead(std::string_view method, std::string_view path, std::string_view host,
                        std::string_view cookie, const HttpResume* resume = nullptr);

// What the reply to the last request said of its representation: what a download needs to ask
// for its rest after a cut, and to tell whether a reply to that is the rest or the whole.
struct HttpReplyInfo {
  int status = 0;  // 0 until a reply head has arrived
  std::string etag;
  std::string lastModified;
  bool acceptsRanges = false;               // Accept-Ranges names bytes
  std::optional<http::ContentRange> range;  // a 206's readable Content-Range
  std::int64_t contentLength = -1;          // -1 when unknown
};

// One request as it went, told when its call ends, for a log: what was asked, the reply's
// status line, how long its body said it was and how much of it came, how long it all took,
// and how the call ended. No header of the request or the reply is in it.
struct HttpExchange {
  std::string_view method;
  std::string_view path;
  std::string statusLine{};     // empty when no reply head arrived
  std::int64_t announced = -1;  // the reply's Content-Length; -1: none or not read
  std::uint64_t received = 0;   // body bytes taken
  std::chrono::milliseconds duration{0};
  HttpError error = HttpError::None;
};

// The window's side of a transfer. A hook that throws ends the call with HttpError::Hook;
// the exception goes no further, and the client stays usable.
struct HttpHooks {
  // A reply body begins; expected is its Content-Length, or 0 when unknown (chunked or
  // running until close).
  std::function<void(std::int64_t expected)> workBegin;
  // Running count of body bytes received so far.
  std::function<void(std::int64_t count)> work;
  // Process the window's waiting messages (may re-enter the caller's event handlers).
  std::function<void()> pump;
  // Asked after every pump: true ends the call at once with HttpError::Cancelled.
  std::function<bool()> cancelled{};
  // A request has ended, however it ended. What this throws is dropped: the call's result
  // stands.
  std::function<void(const HttpExchange&)> exchange{};
};

// Where a downloaded body goes, block by block, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body begins; announced is its Content-Length, or -1 when unknown. False refuses it.
  virtual bool begin(std::int64_t announced) = 0;
  // The next bytes of the body, in order. False stops the transfer.
  virtual bool write(std::span<const char> bytes) = 0;
};

class HttpClient {
 public:
  // The largest block a body is delivered in: one receive, and one work notification.
  static constexpr std::size_t kMaxBlock = std::size_t{256} << 10;

  // host as in a Host header: a name or address, optionally followed by ":port" (default
  // 80); or the same after "https://" for HTTPS (default port 443). HTTPS is TLS 1.2 or 1.3
  // with the server's chain and name verified; no redirect and no fall back to HTTP.
  explicit HttpClient(std::string host);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setHooks(HttpHooks hooks);
  void setConnectTimeout(std::chrono::milliseconds limit);
  void setReadTimeout(std::chrono::milliseconds limit);
  void setRequestDeadline(std::chrono::milliseconds limit);
  // At least `bytes` body bytes in every `window` under Pace::Progress.
  void setMinimumProgress(std::uint64_t bytes, std::chrono::milliseconds window);
  // true (the default): pump only while waiting (every 125 ms while connecting, after each
  // 250 ms without data). false: also before a receive or after a send once 15 ms have passed
  // since the last pump, and after each 15 ms without data.
  void setOnlyWhenIdle(bool onlyWhenIdle);
  // HTTPS: PEM certificates that are the only anchors trusted for the server's chain; empty
  // (the default): the system's store. Text that holds no certificate fails every HTTPS
  // request with TlsTrust, never falling back to the system's store.
  void setTlsTrust(std::string caPem);
  // Asked for the route of every request, with its whole URL; empty (the default): always
  // direct. Through a proxy, plain HTTP goes to the proxy with the URL in the request line
  // and HTTPS through a CONNECT tunnel, with the same TLS verification as directly. A kept
  // connection serves only requests of the same route.
  void setProxyResolver(net::ProxyResolver resolver);
  // Makes the authenticator that answers a proxy's 407s beyond the Basic credentials of its
  // URL, one per exchange, for the proxy's host; by default the platform's
  // (net::systemProxyAuthenticator). Null: nothing answers them.
  using ProxyAuthenticators =
      std::function<std::unique_ptr<net::ProxyAuthenticator>(std::string_view proxyHost)>;
  void setProxyAuthenticators(ProxyAuthenticators make);

  // GET `path`, the body going to `sink` as it arrives, in blocks of at most kMaxBlock bytes
  // (one work notification each). On success sink.begin was called once (announcing 0 for
  // a reply without a body) and None is returned. A body longer than maxBody fails with
  // BodyTooLarge before the sink sees the block that would pass it; one announced longer,
  // before the sink sees anything. A refusal or exception of the sink fails with Sink.
  HttpError get(std::string_view path, BodySink& sink, std::uint64_t maxBody,
                Pace pace = Pace::Progress);
  // The same for the rest of a body after a cut, under Pace::Progress: Range and If-Range
  // ask for what follows resume.from. The reply may be the rest (206) or the whole (200);
  // lastReply() tells which before the sink's begin() is called.
  HttpError get(std::string_view path, BodySink& sink, std::uint64_t maxBody,
                const HttpResume& resume);
  // The same into memory, for small bodies: on success the body is in `body` (replaced, not
  // appended); memory that can't be had fails with BodyTooLarge.
  HttpError get(std::string_view path, std::string& body, std::uint64_t maxBody,
                Pace pace = Pace::Deadline);

  // HEAD `path`, under the request deadline. On success `contentLength` is the announced
  // Content-Length, or -1 when the reply has none or it is not a signed 32-bit number.
  HttpError head(std::string_view path, std::int64_t& contentLength);

  // The head of the reply to the last request, once it has arrived (kept after the call).
  const HttpReplyInfo& lastReply() const;

  // The cookies the server has set so far.
  const CookieJar& cookies() const;

  // After a call that failed: what it found out beyond its HttpError (empty where nothing).
  const HttpDetail& lastDetail() const;
  // The route of the last request (direct before the first).
  const net::ProxyRoute& route() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora
