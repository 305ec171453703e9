#include "net/tlsstream.h"

#ifdef _WIN32
// Before OpenSSL's headers, which undo the names wincrypt.h defines that clash with theirs.
#include <windows.h>

#include <wincrypt.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "base/deadline.h"
#include "base/opensslptr.h"
#include "base/pem.h"

namespace pelmora::net {

namespace {

using std::chrono::milliseconds;

// What the socket BIO knows: the socket, and whether it has met the peer's close, which
// OpenSSL asks (BIO_CTRL_EOF) to tell a truncated stream from a failed one.
struct Link {
  Socket* socket = nullptr;
  bool eof = false;
};

int linkWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  const IoResult r = link->socket->send({data, size});
  if (r.status == Io::Data) {
    *written = r.bytes;
    return 1;
  }
  if (r.status == Io::Again) BIO_set_retry_write(bio);
  return 0;
}

int linkRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  const IoResult r = link->socket->receive({data, size});
  switch (r.status) {
    case Io::Data:
      *read = r.bytes;
      return 1;
    case Io::Again:
      BIO_set_retry_read(bio);
      return 0;
    case Io::Eof:
      link->eof = true;
      return 0;
    case Io::Reset:
    case Io::Failed:
      break;
  }
  return 0;
}

long linkCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back: every write goes straight to the socket
    case BIO_CTRL_EOF:
      return static_cast<Link*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int linkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// OpenSSL reads and writes through net::Socket rather than a descriptor of its own, so TLS
// works over whatever the socket layer is on each platform.
const BIO_METHOD* linkMethod() {
  static const BioMethodPtr method = [] {
    BioMethodPtr m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelmora socket"));
    if (m && (BIO_meth_set_write_ex(m.get(), linkWrite) != 1 ||
              BIO_meth_set_read_ex(m.get(), linkRead) != 1 ||
              BIO_meth_set_ctrl(m.get(), linkCtrl) != 1 ||
              BIO_meth_set_create(m.get(), linkCreate) != 1))
      m.reset();
    return m;
  }();
  return method.get();
}

// The certificate the server sent. Once its chain has failed OpenSSL keeps it only in the
// chain the server sent, where the server's own certificate comes first.
const X509* peerCertificate(const SSL* ssl) {
  if (const X509* verified = SSL_get0_peer_certificate(ssl)) return verified;
  const STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  return sent != nullptr && sk_X509_num(sent) > 0 ? sk_X509_value(sent, 0) : nullptr;
}

#ifdef _WIN32
// A certificate by the SHA-256 of its encoding, as Windows names one by its thumbprint.
using Thumbprint = std::array<unsigned char, 32>;

// Calls `use` with the encoding of every certificate in the current user's system store
// `name` (which takes in the machine's); false when the store can't be opened.
template <class Use>
bool forEachInSystemStore(const wchar_t* name, Use use) {
  struct StoreCloser {
    void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
  };
  const std::unique_ptr<void, StoreCloser> store(::CertOpenSystemStoreW(0, name));
  if (!store) return false;
  // The enumeration frees the context it is given and returns the next; the last call frees
  // the last one.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store.get(), c))
    use(std::span<const unsigned char>(c->pbCertEncoded, c->cbCertEncoded));
  return true;
}

// The anchors of the system's own ROOT store, as Windows trusts them for its own programs:
// OpenSSL's default paths mean nothing there. False when the store can't be read or is empty.
bool addSystemRoots(X509_STORE* store) {
  int added = 0;
  const bool read = forEachInSystemStore(L"ROOT", [&](std::span<const unsigned char> encoded) {
    const unsigned char* der = encoded.data();
    const X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(encoded.size())));
    // One certificate OpenSSL can't read (or has already) doesn't spoil the others.
    if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  });
  ERR_clear_error();
  return read && added > 0;
}

// OpenSSL's check of each certificate of the chain it built, anchor included, with its own
// verdict `ok`: a certificate among the distrusted ones (the set is the context's app data)
// fails the chain.
int rejectDistrusted(int ok, X509_STORE_CTX* chain) {
  if (ok != 1) return ok;
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* distrusted =
      ssl != nullptr
          ? static_cast<const std::set<Thumbprint>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
          : nullptr;
  X509* certificate = X509_STORE_CTX_get_current_cert(chain);
  Thumbprint thumbprint{};
  unsigned int length = 0;
  if (distrusted == nullptr || certificate == nullptr ||
      X509_digest(certificate, EVP_sha256(), thumbprint.data(), &length) != 1 ||
      distrusted->contains(thumbprint)) {
    X509_STORE_CTX_set_error(chain, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// What Windows distrusts for its own programs: the certificates of the Disallowed store.
// False when the store can't be read: trusting the roots without it would trust too much.
bool readDistrusted(std::set<Thumbprint>& distrusted) {
  bool ok = true;
  const bool read = forEachInSystemStore(L"Disallowed", [&](std::span<const unsigned char> der) {
    Thumbprint thumbprint{};
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), thumbprint.data(), &length, EVP_sha256(), nullptr) == 1)
      distrusted.insert(thumbprint);
    else
      ok = false;
  });
  return read && ok;
}
#endif

}  // namespace

struct TlsTrust::Context {
  SslCtxPtr ctx;
#ifdef _WIN32
  // With the system's trust: the certificates no chain may go through, whatever else it passes.
  std::set<Thumbprint> distrusted;
#endif
};

TlsTrust::TlsTrust(std::string_view caPem) : context_(std::make_unique<Context>()) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return;
  // Level 2 (keys of 112 bits' strength, no SHA-1 signatures) on every platform: Debian's
  // libssl defaults to it, an OpenSSL built from upstream's defaults only to level 1.
  SSL_CTX_set_security_level(ctx.get(), 2);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Whole blocks of records per receive instead of a header and a body.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (caPem.empty()) {
#ifdef _WIN32
    // The system's trust is its roots less what it distrusts: a chain through a certificate
    // of the Disallowed store fails, as it fails for Windows' own programs.
    if (!addSystemRoots(SSL_CTX_get_cert_store(ctx.get())) ||
        !readDistrusted(context_->distrusted) ||
        SSL_CTX_set_app_data(ctx.get(), &context_->distrusted) != 1)
      return;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, rejectDistrusted);
#else
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return;
#endif
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (addPemCertificates(store, caPem) < 0) return;
    // Pinned certificates are anchors as they are, even when not self-signed: a maker may pin
    // an intermediate CA or the server's own certificate.
    if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) return;
  }
  context_->ctx = std::move(ctx);
}

TlsTrust::~TlsTrust() = default;

bool TlsTrust::ok() const { return context_->ctx != nullptr; }

struct TlsStream::Session {
  Link link;
  SslPtr ssl;
  bool wantsWrite = false;
  bool broken = false;  // after a fatal error OpenSSL forbids SSL_shutdown
  // A read that got data and then met the session's end gives the data first; the end is
  // kept for the next read, since OpenSSL need not say it twice in the same words.
  TlsIo pendingEnd = TlsIo::Again;
  TlsDetail detail;

  // OpenSSL's first queued error into the detail, before the queue is cleared.
  void noteLibraryError() {
    if (const unsigned long e = ERR_peek_error(); e != 0) {
      char text[256] = {};
      ERR_error_string_n(e, text, sizeof text);
      detail.library = text;
    }
  }

  // What a failed SSL call with result `r` means; sets wantsWrite on Again.
  TlsIo outcome(int r) {
    const int error = SSL_get_error(ssl.get(), r);
    wantsWrite = error == SSL_ERROR_WANT_WRITE;
    broken = broken || error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL;
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return TlsIo::Again;
      case SSL_ERROR_ZERO_RETURN:
        return TlsIo::Closed;
      case SSL_ERROR_SSL: {
        noteLibraryError();
        const unsigned long e = ERR_peek_error();
        if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return TlsIo::Truncated;
        return TlsIo::Failed;
      }
      case SSL_ERROR_SYSCALL:
        return link.eof ? TlsIo::Truncated : TlsIo::Failed;
      default:
        return TlsIo::Failed;
    }
  }
};

TlsStream::TlsStream(Socket& socket) : session_(std::make_unique<Session>()) {
  session_->link.socket = &socket;
}

TlsStream::~TlsStream() {
  // A courtesy to the server: one try, no waiting, result ignored.
  if (session_->ssl && !session_->broken && SSL_is_init_finished(session_->ssl.get())) {
    SSL_shutdown(session_->ssl.get());
    ERR_clear_error();
  }
}

TlsError TlsStream::handshake(const TlsTrust& trust, const std::string& host,
                              Clock::time_point deadline, const std::function<void()>& pump) {
  if (!trust.ok()) return TlsError::Trust;
  const BIO_METHOD* method = linkMethod();
  if (method == nullptr) return TlsError::Trust;
  ERR_clear_error();
  SslPtr ssl(SSL_new(trust.context_->ctx.get()));
  if (!ssl) return TlsError::Trust;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return TlsError::Trust;
  BIO_set_data(bio, &session_->link);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here

  // RFC 6066: no SNI for an address. RFC 6125: an address is matched only against the
  // certificate's IP addresses, a name only against its DNS names, never against the
  // subject's common name (OpenSSL falls back to it when there is no subjectAltName).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
      return TlsError::Trust;
  }
  session_->ssl = std::move(ssl);

  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(session_->ssl.get());
    if (r == 1) return TlsError::None;
    if (session_->outcome(r) != TlsIo::Again) {
      const long verified = SSL_get_verify_result(session_->ssl.get());
      ERR_clear_error();
      if (verified == X509_V_OK) return TlsError::Handshake;
      TlsDetail& detail = session_->detail;
      detail.verifyResult = verified;
      detail.verifyText = X509_verify_cert_error_string(verified);
      detail.peerSubject = certificateSubject(peerCertificate(session_->ssl.get()));
      return TlsError::Certificate;
    }
    const milliseconds left = remaining(deadline);
    if (left <= milliseconds{0}) return TlsError::Timeout;
    Socket& socket = *session_->link.socket;
    const milliseconds step = std::min(kConnectStep, left);
    const Ready ready =
        session_->wantsWrite ? socket.waitWritable(step) : socket.waitReadable(step);
    if (ready == Ready::Failed) return TlsError::Handshake;
    if (ready == Ready::Timeout && pump) pump();
  }
}

TlsResult TlsStream::read(std::span<char> into) {
  Session& s = *session_;
  if (s.pendingEnd != TlsIo::Again) return {s.pendingEnd};
  std::size_t total = 0;
  // One SSL_read gives at most one record (16 KiB); a block takes what is there now.
  while (total < into.size()) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(s.ssl.get(), into.data() + total, into.size() - total, &got);
    if (r == 1) {
      total += got;
      continue;
    }
    const TlsIo end = s.outcome(r);
    ERR_clear_error();
    if (total == 0) return {end};
    if (end != TlsIo::Again) s.pendingEnd = end;
    break;
  }
  return {TlsIo::Data, total};
}

TlsResult TlsStream::write(std::span<const char> bytes) {
  Session& s = *session_;
  ERR_clear_error();
  std::size_t written = 0;
  const int r = SSL_write_ex(s.ssl.get(), bytes.data(), bytes.size(), &written);
  if (r == 1) return {TlsIo::Data, written};
  const TlsIo end = s.outcome(r);
  ERR_clear_error();
  // Closed or Truncated while writing: the session is over all the same.
  return {end == TlsIo::Again ? TlsIo::Again : TlsIo::Failed};
}

bool TlsStream::wantsWrite() const { return session_->wantsWrite; }

const TlsDetail& TlsStream::detail() const { return session_->detail; }

bool TlsStream::buffered() const {
  return session_->pendingEnd != TlsIo::Again || SSL_has_pending(session_->ssl.get()) == 1;
}

bool TlsStream::alive() {
  Session& s = *session_;
  if (s.pendingEnd != TlsIo::Again) return false;
  if (SSL_has_pending(s.ssl.get()) != 1 && s.link.socket->alive()) return true;
  // Something came: TLS 1.3 session tickets keep the session going; application data
  // nobody asked for, close_notify or the connection's end do not.
  ERR_clear_error();
  char c = 0;
  std::size_t got = 0;
  const int r = SSL_peek_ex(s.ssl.get(), &c, 1, &got);
  const bool quiet = r != 1 && s.outcome(r) == TlsIo::Again && !s.wantsWrite;
  ERR_clear_error();
  return quiet && SSL_has_pending(s.ssl.get()) != 1 && s.link.socket->alive();
}

}  // namespace pelmora::net
