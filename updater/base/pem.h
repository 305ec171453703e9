// Certificates as text. PEM certificate text, as the build embeds its trust (the publisher's
// anchors for the signature check, the pinned certificates for HTTPS), loaded into an OpenSSL
// store: one loader for both, with one cap on what a trust text may hold. And a certificate's
// subject as one line, for the logs of both checks.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace pelmora {

// Certificates accepted in one PEM text; a trust setting holds a handful.
inline constexpr int kMaxPemCertificates = 64;

// Adds every certificate of `pem` to `store`: the count added, or -1 when the text holds
// none, more than kMaxPemCertificates, a broken block, or one the store refuses. Text around
// the blocks is ignored. After -1 the store may hold some of them: the caller drops it.
int addPemCertificates(X509_STORE* store, std::string_view pem);

// The subject of `certificate` on one line, as RFC 2253 writes it ("CN=...,O=..."); empty for
// none.
std::string certificateSubject(const X509* certificate);

}  // namespace pelmora
