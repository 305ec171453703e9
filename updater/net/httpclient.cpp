#include "net/httpclient.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/strparse.h"
#include "net/authority.h"
#include "net/httpbody.h"
#include "net/httpparse.h"
#include "net/netsocket.h"
#include "net/pacing.h"
#include "net/proxytunnel.h"
#include "net/tlsstream.h"

namespace pelmora {

namespace {

using Clock = net::Clock;
using std::chrono::milliseconds;

// Largest single receive; also the largest step between two work notifications.
constexpr std::size_t kBlock = HttpClient::kMaxBlock;
// While waiting for data, the window is pumped after each step without any: the anti-freeze's
// idle pause while only idle pumping is asked for, and a step short enough for a window that
// must stay live throughout (a download) otherwise.
constexpr milliseconds kIdleStep{250};
constexpr milliseconds kBusyStep{15};
// A window that must stay live is pumped this often while data flows too: often enough for a
// smooth progress bar and a prompt close, and seldom enough that turns of the message loop
// don't cost a fast download its speed (one per receive would be thousands a second).
constexpr milliseconds kBusyPumpEvery = kBusyStep;

// The default ports of the two schemes.
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

struct HostPort : net::Endpoint {
  bool tls = false;  // "https://" before it
};

// The client's host setting: an authority (net/authority.h; any characters in a name, which
// the lookup judges, and an IPv6 address only in brackets), optionally after "https://" (the
// scheme's letter case ignored, RFC 3986 section 3.1).
std::optional<HostPort> splitHost(std::string_view host) {
  HostPort result;
  result.port = kHttpPort;
  constexpr std::string_view kHttps = "https://";
  if (str::equalsIgnoreCase(host.substr(0, kHttps.size()), kHttps)) {
    host.remove_prefix(kHttps.size());
    result.tls = true;
    result.port = kHttpsPort;
  }
  const auto authority = net::readAuthority(host);
  if (!authority) return std::nullopt;
  result.name = std::string(authority->host);
  result.headerName = authority->bracketed ? "[" + result.name + "]" : result.name;
  if (authority->port != 0) result.port = authority->port;
  return result;
}

using net::earlier;
using net::Limit;
using net::limitAfter;
using net::ProgressWatch;
using net::Receipt;
using net::Received;
using net::ReplyStart;

// Carries an exception thrown by a hook out of the transfer to the public call, which ends
// the transfer with HttpError::Hook: the hooks are the window's code, and what they throw
// must neither leave the client nor pass for a failure of the network or of memory.
struct HookThrew {};

template <typename Hook, typename... Args>
void callHook(const Hook& hook, Args... args) {
  if (!hook) return;
  try {
    hook(args...);
  } catch (...) {
    throw HookThrew{};
  }
}

// The cancelled hook said yes: unwinds the transfer to the public call, which ends it with
// HttpError::Cancelled.
struct CancelAsked {};

// The same for the caller's body sink: what it throws ends the transfer with HttpError::Sink.
struct SinkThrew {};

template <typename Call>
bool callSink(const Call& call) {
  try {
    return call();
  } catch (...) {
    throw SinkThrew{};
  }
}

// The body into memory, for the string form of get(); a refusal means the memory could not
// be had.
class StringSink final : public BodySink {
 public:
  explicit StringSink(std::string& body) : body_(body) {}
  bool begin(std::int64_t) override { return true; }
  bool write(std::span<const char> bytes) override {
    try {
      body_.append(bytes.data(), bytes.size());
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::string& body_;
};

CookieTime cookieNow() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace

const char* describe(HttpError error) {
  switch (error) {
    case HttpError::None:
      return "no error";
    case HttpError::Resolve:
      return "host name lookup failed";
    case HttpError::Connect:
      return "connection refused or unreachable";
    case HttpError::ConnectTimeout:
      return "no connection within the connect limit";
    case HttpError::Send:
      return "the request could not be sent";
    case HttpError::Receive:
      return "receive failed";
    case HttpError::ReadTimeout:
      return "nothing received within the read limit";
    case HttpError::Closed:
      return "the server closed the connection early";
    case HttpError::Malformed:
      return "malformed reply";
    case HttpError::LineTooLong:
      return "status or header line too long";
    case HttpError::TooManyHeaders:
      return "too many header lines";
    case HttpError::Status:
      return "failing status";
    case HttpError::BodyTooLarge:
      return "reply body too large";
    case HttpError::Deadline:
      return "the request was not over within the request deadline";
    case HttpError::TooSlow:
      return "the body came slower than the minimum progress";
    case HttpError::ChunkSizeTooLong:
      return "chunk size with too many digits";
    case HttpError::ChunkExtensionTooLarge:
      return "chunk extensions too large";
    case HttpError::TrailerTooLarge:
      return "trailer section too large";
    case HttpError::Hook:
      return "a hook threw; the transfer was abandoned";
    case HttpError::Sink:
      return "stopped by the updater's own checks of the body";
    case HttpError::TlsTrust:
      return "the TLS trust could not be set up";
    case HttpError::TlsHandshake:
      return "TLS handshake failed";
    case HttpError::TlsCertificate:
      return "the server's certificate failed verification";
    case HttpError::TlsTruncated:
      return "the TLS stream ended without close_notify";
    case HttpError::ProxyRefused:
      return "the proxy refused the connection to the server";
    case HttpError::ProxyAuth:
      return "the proxy asked for authentication that could not be given";
    case HttpError::Cancelled:
      return "the transfer was cancelled";
    case HttpError::Unexpected:
      return "an unexpected exception ended the transfer";
  }
  return "unknown error";
}

std::string hostHeader(std::string_view name, std::uint16_t port, std::uint16_t defaultPort) {
  std::string value(name);
  if (port != defaultPort) value += ':' + std::to_string(port);
  return value;
}

std::string requestHead(std::string_view method, std::string_view path, std::string_view host,
                        std::string_view cookie, const HttpResume* resume) {
  std::string head;
  head.reserve(160 + path.size() + host.size() + cookie.size());
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Content-Type: text/html\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("Accept: text/html, */*\r\n");
  head.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
  if (resume) {
    head.append("Range: bytes=").append(std::to_string(resume->from)).append("-\r\n");
    head.append("If-Range: ").append(resume->validator).append("\r\n");
  }
  if (!cookie.empty()) head.append("Cookie: ").append(cookie).append("\r\n");
  head.append("\r\n");
  return head;
}

struct HttpClient::Impl final : net::ProxyLink {
  std::optional<HostPort> host;
  HttpHooks hooks;
  milliseconds connectTimeout = kConnectLimit;
  milliseconds readTimeout = kReadLimit;
  milliseconds requestDeadline = kRequestDeadline;
  std::uint64_t progressBytes = kProgressBytes;
  milliseconds progressWindow = kProgressWindow;
  bool onlyWhenIdle = true;
  Clock::time_point lastPump;
  milliseconds waitStep() const { return onlyWhenIdle ? kIdleStep : kBusyStep; }
  // Limits of the request under way beside the read limit. While a reply head is read, the
  // whole head must arrive within the read limit: a real server sends it at once, and a
  // server trickling a byte at a time must not hold the run (and, with pumping only when
  // idle, the window) for hours.
  Limit headLimit;
  Limit requestLimit;
  ProgressWatch progress;
  std::string tlsCaPem;
  std::unique_ptr<net::TlsTrust> tlsTrust;  // made at the first HTTPS connection
  net::Socket socket;
  std::unique_ptr<net::TlsStream> tls;  // over `socket`, for HTTPS; goes before it
  CookieJar jar;
  net::ProxyResolver proxyResolver;
  ProxyAuthenticators proxyAuthenticators = net::systemProxyAuthenticator;
  net::ProxyRoute route;        // of the request under way, or the last one
  net::ProxyRoute socketRoute;  // of the open connection
  std::vector<char> block = std::vector<char>(kBlock);
  HttpDetail detail;    // of the call under way
  HttpExchange record;  // ... and what it has seen of its reply so far

  // What the connection knows of the failure that is about to end the call; taken before
  // the connection goes, which takes its TLS session with it.
  void noteConnection() {
    detail.os = socket.lastError();
    if (tls) detail.tls = tls->detail();
    noteProxy();
  }
  // A failure on the way through a proxy names it: "connection refused" alone would send a
  // support person looking at the server.
  void noteProxy() {
    if (route.proxy) detail.proxy = route.text();
  }

  void pump() {
    lastPump = Clock::now();
    callHook(hooks.pump);
    checkCancelled();
  }
  // Unless only idle pumping is asked for: a pump, when the last one was kBusyPumpEvery ago.
  void pumpWhenDue() {
    if (!onlyWhenIdle && Clock::now() - lastPump >= kBusyPumpEvery) pump();
  }
  // A close taken while the window was pumped ends the transfer before the next wait.
  void checkCancelled() {
    bool cancelled = false;
    try {
      cancelled = hooks.cancelled && hooks.cancelled();
    } catch (...) {
      throw HookThrew{};
    }
    if (cancelled) throw CancelAsked{};
  }
  HttpReplyInfo replyInfo;  // of the last request whose reply head arrived
  void noteReply(const http::ReplyHead& head);

  // The limit that ends the next wait for data first.
  Limit receiveLimit() const {
    return earlier(earlier(limitAfter(readTimeout, HttpError::ReadTimeout), headLimit),
                   earlier(requestLimit, progress.limit()));
  }

  HttpError connect(std::optional<Pace> starting);
  HttpError dial(const Limit& limit) override;
  HttpError startTls(const Limit& limit);
  void chooseRoute(std::string_view authority, std::string_view path);
  // Plain HTTP to the proxy itself, the whole URL in the request line.
  bool forwarding() const {
    return route.proxy && !host->tls && net::forwardsPlainHttp(*route.proxy);
  }
  void startLimits(Pace pace) {
    if (pace == Pace::Deadline)
      requestLimit = limitAfter(requestDeadline, HttpError::Deadline);
    else
      progress.start(progressBytes, progressWindow);
  }
  bool alive() { return tls ? tls->alive() : socket.alive(); }
  void drop() override {
    tls.reset();
    socket.close();
  }
  HttpError sendAll(std::string_view data);

  // The connection as a proxy's protocol uses it.
  bool isOpen() const override { return socket.isOpen(); }
  HttpError send(std::string_view bytes) override { return sendAll(bytes); }
  HttpError readHead(ReplyStart& reply) override {
    bool nothingReceived = true;
    return readHead(reply, nothingReceived);
  }
  HttpError readQuietBody(const http::BodyFraming& framing, std::string_view early,
                          BodySink& sink, std::uint64_t max, bool& leftover) override;
  HttpDetail& callDetail() override { return detail; }

  // A receive that failed keeps what the connection knows of why.
  Receipt receive(std::span<char> into) override {
    const Receipt r = waitAndReceive(into);
    if (r.what == Received::Reset || r.what == Received::Failed) noteConnection();
    return r;
  }
  Receipt waitAndReceive(std::span<char> into);
  HttpError readHead(ReplyStart& reply, bool& nothingReceived);
  HttpError start(std::string_view method, std::string_view path, Pace pace, ReplyStart& reply,
                  const HttpResume* resume = nullptr);
  // Keeps the connection for the next request only when `reusable`.
  void finish(bool reusable) {
    if (!reusable) drop();
  }
  // A request's own limits run from its first sending until its end, however it ends.
  struct EndLimits {
    Impl& impl;
    ~EndLimits() {
      impl.requestLimit = {};
      impl.progress.stop();
    }
  };
  HttpError getInto(std::string_view path, BodySink& sink, std::uint64_t maxBody, Pace pace,
                    const HttpResume* resume = nullptr);
  HttpError headOf(std::string_view path, std::int64_t& contentLength);

  // The body on its way to the sink: its limit, its count so far, and the count last told;
  // `quiet`: the window hears nothing of it (a proxy's page, not the update's).
  class Delivery final : public net::BodyTarget {
   public:
    Delivery(Impl& impl, BodySink& sink, std::uint64_t max, bool quiet = false)
        : impl_(impl), sink_(sink), max_(max), quiet_(quiet) {}
    HttpError begin(std::int64_t announced) override;
    HttpError beginEmpty() override;
    HttpError deliver(std::string_view bytes) override;
    void tell() override;

   private:
    Impl& impl_;
    BodySink& sink_;
    std::uint64_t max_ = 0;
    bool quiet_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t told_ = 0;
  };
  HttpError readBody(const http::BodyFraming& framing, std::string_view early, Delivery& body,
                     bool& leftover) {
    return net::BodyReader(*this, block).read(framing, early, body, leftover);
  }

  // Runs a transfer so that no exception leaves the client; one that ends it early also
  // ends its connection, which is left in the middle of a reply.
  template <typename Transfer>
  HttpError guarded(std::string_view method, std::string_view path, const Transfer& transfer) {
    const auto started = Clock::now();
    record = {.method = method, .path = path};
    const HttpError result = guardedTransfer(transfer);
    record.error = result;
    if (result == HttpError::Status) detail.statusLine = record.statusLine;
    record.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (hooks.exchange) {
      try {
        hooks.exchange(record);
      } catch (...) {  // a log that fails changes nothing of the transfer
      }
    }
    return result;
  }
  template <typename Transfer>
  HttpError guardedTransfer(const Transfer& transfer) {
    detail = {};
    try {
      return transfer();
    } catch (const HookThrew&) {
      drop();
      return HttpError::Hook;
    } catch (const SinkThrew&) {
      drop();
      return HttpError::Sink;
    } catch (const CancelAsked&) {
      drop();
      return HttpError::Cancelled;
    } catch (const std::bad_alloc&) {
      drop();
      return HttpError::BodyTooLarge;
    } catch (const std::exception& e) {
      drop();
      detail.exception = e.what();
      return HttpError::Unexpected;
    } catch (...) {
      drop();
      return HttpError::Unexpected;
    }
  }
};

// A new connection; `starting`: the request's own limits start once it stands.
HttpError HttpClient::Impl::connect(std::optional<Pace> starting) {
  drop();
  // A second connection for a request already sent once stays within its deadline.
  const Limit limit = earlier(limitAfter(connectTimeout, HttpError::ConnectTimeout), requestLimit);
  if (HttpError e = dial(limit); e != HttpError::None) return e;
  socketRoute = route;
  // The handshake belongs to the request: a server that takes the connection and then
  // stalls the handshake must not hold a small reply past its deadline.
  if (starting) startLimits(*starting);
  if (route.proxy && !forwarding()) {
    if (HttpError e = net::openTunnel(*this, route, *host, earlier(limit, requestLimit),
                                      proxyAuthenticators);
        e != HttpError::None)
      return e;
  }
  if (!host->tls) return HttpError::None;
  return startTls(earlier(limit, requestLimit));
}

// The TCP connection to the server, or to the proxy on the way to it.
HttpError HttpClient::Impl::dial(const Limit& limit) {
  const std::string& name = route.proxy ? route.proxy->host : host->name;
  const std::uint16_t port = route.proxy ? route.proxy->port : host->port;
  switch (socket.connect(name, port, limit.at, [this] { pump(); })) {
    case net::Connected::Yes:
      return HttpError::None;
    case net::Connected::Resolve:
      noteConnection();
      return HttpError::Resolve;
    case net::Connected::Refused:
      noteConnection();
      return HttpError::Connect;
    case net::Connected::Timeout:
      noteProxy();
      return limit.error;
  }
  return HttpError::Connect;
}

void HttpClient::Impl::chooseRoute(std::string_view authority, std::string_view path) {
  route = {};
  if (proxyResolver) {
    std::string url = host->tls ? "https://" : "http://";
    url.append(authority).append(path);
    route = proxyResolver(url);
  }
  if (socket.isOpen() && !net::sameWay(route, socketRoute)) drop();
}

// The handshake is part of connecting: it shares the connect limit (and the request deadline).
HttpError HttpClient::Impl::startTls(const Limit& limit) {
  if (!tlsTrust) tlsTrust = std::make_unique<net::TlsTrust>(tlsCaPem);
  tls = std::make_unique<net::TlsStream>(socket);
  const net::TlsError e = tls->handshake(*tlsTrust, host->name, limit.at, [this] { pump(); });
  if (e == net::TlsError::None) return HttpError::None;
  noteConnection();
  drop();
  switch (e) {
    case net::TlsError::Trust:
      return HttpError::TlsTrust;
    case net::TlsError::Certificate:
      return HttpError::TlsCertificate;
    case net::TlsError::Timeout:
      return limit.error;
    case net::TlsError::Handshake:
    case net::TlsError::None:
      break;
  }
  return HttpError::TlsHandshake;
}

HttpError HttpClient::Impl::sendAll(std::string_view data) {
  const Limit limit = earlier(limitAfter(readTimeout, HttpError::Send), requestLimit);
  while (!data.empty()) {
    bool waitWritable = true;
    if (tls) {
      const net::TlsResult r = tls->write(data);
      if (r.status == net::TlsIo::Data) {
        data.remove_prefix(r.bytes);
        continue;
      }
      if (r.status != net::TlsIo::Again) {
        noteConnection();
        return HttpError::Send;
      }
      waitWritable = tls->wantsWrite();
    } else {
      const net::IoResult r = socket.send(data);
      if (r.status == net::Io::Data) {
        data.remove_prefix(r.bytes);
        continue;
      }
      if (r.status != net::Io::Again) {
        noteConnection();
        return HttpError::Send;
      }
    }
    const milliseconds left = remaining(limit.at);
    if (left <= milliseconds{0}) return limit.error;
    const milliseconds step = std::min(waitStep(), left);
    const net::Ready ready = waitWritable ? socket.waitWritable(step) : socket.waitReadable(step);
    if (ready == net::Ready::Timeout) pump();
  }
  pumpWhenDue();
  return HttpError::None;
}

// Receives at most `max` bytes into `into`, waiting until the first of the limits.
Receipt HttpClient::Impl::waitAndReceive(std::span<char> into) {
  const Limit limit = receiveLimit();
  // A TLS session may hold bytes already received: read them before waiting for more.
  bool wait = !(tls && tls->buffered());
  for (;;) {
    if (wait) {
      const milliseconds left = remaining(limit.at);
      if (left <= milliseconds{0}) return {Received::Timeout, 0, limit.error};
      const milliseconds step = std::min(waitStep(), left);
      const net::Ready ready =
          tls && tls->wantsWrite() ? socket.waitWritable(step) : socket.waitReadable(step);
      if (ready == net::Ready::Failed) return {Received::Failed};
      if (ready == net::Ready::Timeout) {
        if (remaining(limit.at) <= milliseconds{0}) return {Received::Timeout, 0, limit.error};
        pump();
        continue;
      }
    }
    wait = true;
    pumpWhenDue();
    if (tls) {
      const net::TlsResult r = tls->read(into);
      switch (r.status) {
        case net::TlsIo::Data:
          return {Received::Data, r.bytes};
        case net::TlsIo::Closed:
          return {Received::Eof};
        case net::TlsIo::Truncated:
          return {Received::Truncated};
        case net::TlsIo::Failed:
          return {Received::Failed};
        case net::TlsIo::Again:
          continue;  // what came was not application data (or not all of a record)
      }
    }
    const net::IoResult r = socket.receive(into);
    switch (r.status) {
      case net::Io::Data:
        return {Received::Data, r.bytes};
      case net::Io::Eof:
        return {Received::Eof};
      case net::Io::Reset:
        return {Received::Reset};
      case net::Io::Failed:
        return {Received::Failed};
      case net::Io::Again:
        continue;  // ready, yet nothing there after all
    }
  }
}

HttpError HttpClient::Impl::readHead(ReplyStart& reply, bool& nothingReceived) {
  std::string& buffer = reply.buffer;
  nothingReceived = true;
  std::size_t lineStart = 0;  // after the last LF received
  headLimit = limitAfter(readTimeout, HttpError::ReadTimeout);
  struct ClearLimit {
    Limit& limit;
    ~ClearLimit() { limit = Limit{}; }
  } clearLimit{headLimit};
  for (;;) {
    const Receipt r = receive(block);
    if (r.what != Received::Data) return net::incomplete(r);
    nothingReceived = false;
    const std::size_t before = buffer.size();
    buffer.append(block.data(), r.size);
    // Parse again only when a line was completed or the open line is already too long, so
    // that a head sent in small pieces is not re-read from its start for every piece.
    const std::size_t lf = buffer.rfind('\n');
    const bool newLine = lf != std::string::npos && lf >= before;
    if (newLine) lineStart = lf + 1;
    if (!newLine && buffer.size() - lineStart <= http::kMaxLineLength + 1) continue;
    const http::HeadStep step = http::parseReplyHead(buffer, reply.head);
    if (step.outcome == http::Outcome::Done) {
      reply.consumed = step.consumed;
      return HttpError::None;
    }
    if (step.outcome != http::Outcome::NeedMore) return net::fromParse(step.outcome);
  }
}

HttpError HttpClient::Impl::Delivery::begin(std::int64_t announced) {
  if (announced >= 0 && static_cast<std::uint64_t>(announced) > max_)
    return HttpError::BodyTooLarge;
  if (!quiet_) callHook(impl_.hooks.workBegin, std::max<std::int64_t>(announced, 0));
  return callSink([&] { return sink_.begin(announced); }) ? HttpError::None : HttpError::Sink;
}

HttpError HttpClient::Impl::Delivery::beginEmpty() {
  return callSink([&] { return sink_.begin(0); }) ? HttpError::None : HttpError::Sink;
}

HttpError HttpClient::Impl::Delivery::deliver(std::string_view bytes) {
  if (bytes.empty()) return HttpError::None;
  if (bytes.size() > max_ - count_) return HttpError::BodyTooLarge;
  if (!callSink([&] { return sink_.write(bytes); })) return HttpError::Sink;
  count_ += bytes.size();
  // Kept as it grows: a cancel or a hook that throws leaves the transfer by an exception, and
  // the log still tells how much had come.
  impl_.record.received = count_;
  impl_.progress.add(bytes.size());
  return HttpError::None;
}

// One work notification for what arrived since the last: at most one per receive.
void HttpClient::Impl::Delivery::tell() {
  if (count_ == told_) return;
  told_ = count_;
  if (!quiet_) callHook(impl_.hooks.work, static_cast<std::int64_t>(count_));
}

HttpError HttpClient::Impl::readQuietBody(const http::BodyFraming& framing, std::string_view early,
                                          BodySink& sink, std::uint64_t max, bool& leftover) {
  Delivery quiet{*this, sink, max, true};
  return readBody(framing, early, quiet, leftover);
}

void HttpClient::Impl::noteReply(const http::ReplyHead& head) {
  replyInfo.status = head.status;
  const auto value = [&head](std::string_view name) {
    const std::string* found = head.find(name);
    return found ? *found : std::string();
  };
  replyInfo.etag = value("ETag");
  replyInfo.lastModified = value("Last-Modified");
  replyInfo.acceptsRanges = http::acceptsByteRanges(head);
  const std::string* range = head.find("Content-Range");
  replyInfo.range = range ? http::parseContentRange(*range) : std::nullopt;
  replyInfo.contentLength = http::contentLength(head);
}

HttpError HttpClient::Impl::start(std::string_view method, std::string_view path, Pace pace,
                                  ReplyStart& reply, const HttpResume* resume) {
  replyInfo = {};
  if (!host) return HttpError::Resolve;
  checkCancelled();
  const std::string authority =
      hostHeader(host->headerName, host->port, host->tls ? kHttpsPort : kHttpPort);
  chooseRoute(authority, path);
  // Plain HTTP through a proxy names the whole URL in the request line (RFC 9112 section
  // 3.2.2); every other byte is the direct request's, with the proxy's own authorization.
  const bool forward = forwarding();
  const std::string request =
      requestHead(method, forward ? "http://" + authority + std::string(path) : path, authority,
                  jar.header(host->name, path, cookieNow()), resume);
  std::optional<net::ProxyAnswers> answers;
  if (forward) answers.emplace(route, proxyAuthenticators);
  bool limitsStarted = false;
  for (int attempt = 0;; ++attempt) {
    if (socket.isOpen() && !alive()) drop();
    const bool reused = socket.isOpen();
    if (!reused) {
      const auto starting = limitsStarted ? std::nullopt : std::optional<Pace>(pace);
      limitsStarted = true;
      if (HttpError e = connect(starting); e != HttpError::None) return e;
    } else if (!limitsStarted) {
      limitsStarted = true;
      startLimits(pace);
    }
    // A kept connection that the server closed just as we sent gets one fresh try.
    const bool mayRetry = reused && attempt == 0;
    if (HttpError e = sendAll(answers ? answers->authorize(request) : request);
        e != HttpError::None) {
      drop();
      if (mayRetry) continue;
      return e;
    }
    bool nothingReceived = true;
    reply.buffer.clear();
    const HttpError e = readHead(reply, nothingReceived);
    if (e == HttpError::None) {
      if (!answers || reply.head.status != 407) break;
      if (HttpError a = answers->next(*this, reply, method == "HEAD"); a != HttpError::None) {
        drop();
        return a;
      }
      continue;
    }
    drop();
    if (mayRetry && nothingReceived && (e == HttpError::Closed || e == HttpError::Receive))
      continue;
    return e;
  }

  noteReply(reply.head);
  record.statusLine = reply.head.statusLine;
  const CookieTime now = cookieNow();
  for (const http::Header& header : reply.head.headers)
    if (str::equalsIgnoreCase(header.name, "Set-Cookie")) jar.store(header.value, host->name, now);

  if (!http::isSuccess(reply.head)) {
    drop();  // its body is not read, so the connection can't serve another request
    return HttpError::Status;
  }
  return HttpError::None;
}

HttpError HttpClient::Impl::getInto(std::string_view path, BodySink& sink, std::uint64_t maxBody,
                                    Pace pace, const HttpResume* resume) {
  const EndLimits endLimits{*this};
  ReplyStart reply;
  if (HttpError e = start("GET", path, pace, reply, resume); e != HttpError::None) return e;
  const http::BodyFraming framing = http::decideFraming(reply.head, false);
  if (framing.framing == http::Framing::Length)
    record.announced = static_cast<std::int64_t>(framing.length);
  Delivery body{*this, sink, maxBody};
  bool leftover = false;
  const HttpError result = readBody(framing, reply.rest(), body, leftover);
  finish(result == HttpError::None && !leftover && framing.reusable &&
         !http::wantsClose(reply.head));
  return result;
}

HttpError HttpClient::Impl::headOf(std::string_view path, std::int64_t& contentLength) {
  const EndLimits endLimits{*this};
  ReplyStart reply;
  if (HttpError e = start("HEAD", path, Pace::Deadline, reply); e != HttpError::None) return e;
  contentLength = http::contentLength32(reply.head);
  record.announced = contentLength;
  // A HEAD reply has no body whatever its headers say: anything after the head is stray.
  finish(reply.rest().empty() && !http::wantsClose(reply.head));
  return HttpError::None;
}

HttpClient::HttpClient(std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = splitHost(host);
}

HttpClient::~HttpClient() = default;

void HttpClient::setHooks(HttpHooks hooks) { impl_->hooks = std::move(hooks); }
void HttpClient::setConnectTimeout(std::chrono::milliseconds limit) {
  impl_->connectTimeout = limit;
}
void HttpClient::setReadTimeout(std::chrono::milliseconds limit) { impl_->readTimeout = limit; }
void HttpClient::setRequestDeadline(std::chrono::milliseconds limit) {
  impl_->requestDeadline = limit;
}
void HttpClient::setMinimumProgress(std::uint64_t bytes, std::chrono::milliseconds window) {
  impl_->progressBytes = bytes;
  impl_->progressWindow = window;
}
void HttpClient::setOnlyWhenIdle(bool onlyWhenIdle) { impl_->onlyWhenIdle = onlyWhenIdle; }
void HttpClient::setTlsTrust(std::string caPem) {
  impl_->drop();  // a session verified under the old trust must not carry on
  impl_->tlsTrust.reset();
  impl_->tlsCaPem = std::move(caPem);
}
const CookieJar& HttpClient::cookies() const { return impl_->jar; }
const HttpReplyInfo& HttpClient::lastReply() const { return impl_->replyInfo; }
const HttpDetail& HttpClient::lastDetail() const { return impl_->detail; }
void HttpClient::setProxyResolver(net::ProxyResolver resolver) {
  impl_->proxyResolver = std::move(resolver);
}
void HttpClient::setProxyAuthenticators(ProxyAuthenticators make) {
  impl_->proxyAuthenticators = std::move(make);
}
const net::ProxyRoute& HttpClient::route() const { return impl_->route; }

HttpError HttpClient::get(std::string_view path, BodySink& sink, std::uint64_t maxBody, Pace pace) {
  return impl_->guarded("GET", path, [&] { return impl_->getInto(path, sink, maxBody, pace); });
}

HttpError HttpClient::get(std::string_view path, BodySink& sink, std::uint64_t maxBody,
                          const HttpResume& resume) {
  return impl_->guarded(
      "GET", path, [&] { return impl_->getInto(path, sink, maxBody, Pace::Progress, &resume); });
}

HttpError HttpClient::get(std::string_view path, std::string& body, std::uint64_t maxBody,
                          Pace pace) {
  body.clear();
  StringSink sink(body);
  const HttpError result = get(path, sink, maxBody, pace);
  return result == HttpError::Sink ? HttpError::BodyTooLarge : result;
}

HttpError HttpClient::head(std::string_view path, std::int64_t& contentLength) {
  contentLength = -1;
  return impl_->guarded("HEAD", path, [&] { return impl_->headOf(path, contentLength); });
}

}  // namespace pelmora
