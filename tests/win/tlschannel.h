// TLS for the loopback server (loopserver.h): OpenSSL's server side over each accepted socket,
// presenting a certificate chain and key that tests/win/sign-fixtures.sh made. A client that
// refuses the certificate ends its connection during the handshake, which ends the server's.
#pragma once

#include <winsock2.h>
// Before OpenSSL's headers, which undo the names wincrypt.h defines that clash with theirs.
#include <windows.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>

#include "base/opensslptr.h"
#include "loopserver.h"
#include "winsupport.h"

namespace pelmora::testing {

class TlsChannel : public Channel {
 public:
  explicit TlsChannel(SslPtr ssl) : ssl_(std::move(ssl)) {}
  ~TlsChannel() override {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  int receive(char* data, int size) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), data, static_cast<std::size_t>(size), &got) == 1)
      return static_cast<int>(got);
    ERR_clear_error();
    return 0;
  }
  int send(const char* data, int size) override {
    std::size_t sent = 0;
    if (SSL_write_ex(ssl_.get(), data, static_cast<std::size_t>(size), &sent) == 1)
      return static_cast<int>(sent);
    ERR_clear_error();
    return -1;
  }

 private:
  SslPtr ssl_;
};

// Channels presenting the chain in the PEM file `certificate` with the key in `key`; an empty
// maker when the files don't load (a test then REQUIREs tlsChannels(...) to be non-empty).
inline ChannelMaker tlsChannels(const std::filesystem::path& certificate,
                                const std::filesystem::path& key) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), utf8(certificate).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), utf8(key).c_str(), SSL_FILETYPE_PEM) != 1)
    return {};
  return [ctx](SOCKET s) -> std::unique_ptr<Channel> {
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(s)) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<TlsChannel>(std::move(ssl));
  };
}

}  // namespace pelmora::testing
