// HTTPS for the client: a TLS 1.2 or 1.3 session (OpenSSL's libssl) over a net::Socket,
// with the server's certificate chain checked against the trust the build gives, or the
// system's store, and its name or address against the host asked for. Every call returns
// at once: the caller does the waiting, through the socket, so the window pumps as it does
// for plain HTTP. Knows nothing of HTTP. Runs on the caller's (user-interface) thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/netsocket.h"

namespace pelmora::net {

enum class TlsError {
  None,
  Trust,        // the trust could not be set up: no certificate in the PEM, a library failure
  Handshake,    // no session: not TLS on the port, no protocol version or cipher in common
  Certificate,  // the server's certificate failed: unknown issuer, another name, out of date
  Timeout,      // the deadline passed during the handshake
};

// What a failed handshake or session found out beyond its TlsError or TlsIo, for a log.
struct TlsDetail {
  long verifyResult = 0;    // with Certificate: OpenSSL's X509_V_ERR_ code of the chain check
  std::string verifyText;   // ... and its description
  std::string peerSubject;  // ... and the subject of the certificate the server sent
  std::string library;      // OpenSSL's first queued error, where the library said one
};

// What a client trusts, made once and shared by its sessions.
class TlsTrust {
 public:
  // `caPem`: the only certificates trusted as anchors (a maker pinning its own CA or its
  // server's certificate); empty: the system's store.
  explicit TlsTrust(std::string_view caPem);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // False when the trust could not be set up; every handshake then fails with Trust.
  bool ok() const;

 private:
  friend class TlsStream;
  struct Context;
  std::unique_ptr<Context> context_;
};

// What a call on a session did.
enum class TlsIo {
  Data,       // `bytes` bytes went (at least one)
  Closed,     // read only: the server ended the session with close_notify
  Truncated,  // read only: the connection ended without close_notify
  Failed,     // the session or its connection failed
  Again,      // nothing can go now: wait until wantsWrite() says, then call again
};

struct TlsResult {
  TlsIo status = TlsIo::Failed;
  std::size_t bytes = 0;
};

class TlsStream {
 public:
  // A session over `socket`, which must stay in place (and connected) while it lasts.
  explicit TlsStream(Socket& socket);
  ~TlsStream();  // sends close_notify if it can at once
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Completes the handshake for `host` (a name: sent as SNI and matched against the
  // certificate's names; an address: matched against its addresses), waiting until
  // `deadline` at most and calling `pump` every kConnectStep while it waits.
  TlsError handshake(const TlsTrust& trust, const std::string& host, Clock::time_point deadline,
                     const std::function<void()>& pump);

  // Decrypted bytes that have come, as many as fit and are there without waiting.
  TlsResult read(std::span<char> into);
  TlsResult write(std::span<const char> bytes);
  // After Again: true when the session waits until the socket can be written to (else read).
  bool wantsWrite() const;
  // Bytes held inside the session, so that a read may give data without waiting.
  bool buffered() const;
  // As Socket::alive, for the session: nothing waiting but what keeps the session going.
  bool alive();
  // What the last failure found out; the socket's own error is in Socket::lastError.
  const TlsDetail& detail() const;

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace pelmora::net
