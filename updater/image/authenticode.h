// Authenticode signature check of a PE image with OpenSSL: the image hash, the PKCS#7
// signature over it, and the signer's chain to the publisher's trust anchor. Fails closed.
// Whole (a file in memory) or incremental (a download on its way to disk); both give the same
// verdict for the same bytes. Runs on the user-interface thread; pure over bytes except verifyFile.
// Not checked: revocation (no CRL or OCSP fetching) and page hashes; the signer's own
// signingTime is never trusted, only an RFC 3161 timestamp that chains to the same anchor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "image/pe.h"

namespace pelmora {

class ImageReader;  // imagereader.h

enum class SignatureCheck {
  Ok,
  NoTrustAnchor,             // the build carries no anchor or publisher: nothing is accepted
  NotPe,                     // not a parseable PE image
  Unsigned,                  // no certificate table
  BadCertificateTable,       // misplaced table, data after it, bad entry header, trailing
                             // bytes, a second entry
  CertificateTableTooLarge,  // a table over kMaxCertificateTableSize, refused unread
  BadSignature,              // PKCS#7 structure, content type, or signature over the attributes
  WeakDigest,                // image digest algorithm other than SHA-256/384/512
  HashMismatch,              // image hash differs from the signed one, or unhashed holes
  UntrustedChain,            // the signer does not chain to the anchor (at the relevant time)
  WeakCertificate,           // a key or certificate signature in the chain below 112-bit
                             // security: RSA/DSA under 2048 bits, EC under 224, MD5 or SHA-1
  NoCodeSigningUsage,        // leaf that is a CA, without the extended key usage extension or
                             // code signing, or whose key usage lacks digitalSignature; a CA
                             // in the chain whose extended key usage excludes code signing
  WrongPublisher,            // leaf common name differs from the expected publisher
  BadTimestamp,              // a token that is present but doesn't verify, or whose authority
                             // is no RFC 3161 one (time stamping not its sole, critical usage;
                             // the signer's own certificate or key; a CA excluding it)
  ReadError,                 // the file couldn't be read
};

// Unsigned attributes are covered by no signature, so anyone can stuff a genuine release's
// table with tiny ASN.1 values that cost OpenSSL up to ~55 times their size to parse; a larger
// table fails before any of it is read. Real signatures, nested and timestamped, take 10-30 KiB.
inline constexpr std::size_t kMaxCertificateTableSize = std::size_t{1} << 20;

// A short English description for tools and logs of the maker; never shown in the window.
const char* describe(SignatureCheck result);

// What a failed check found out beyond its SignatureCheck, for a log of the maker.
struct SignatureDetail {
  SignatureCheck result = SignatureCheck::Ok;
  std::string signer;      // the subject of the primary signature's signer, once it was found
  std::string chainError;  // the primary signer's chain failed: OpenSSL's word on it
};

struct TrustSettings {
  std::string publisherName;  // exact common name of the signing certificate; never empty
  std::string anchorPem;      // one or more PEM certificates; empty means nothing verifies
};

// Verifies the Authenticode signature of `image` as of `now` (seconds since the epoch). Of a
// file it reads the headers, the certificate table and (a block at a time) what the hash covers.
SignatureCheck verifyAuthenticode(std::span<const std::uint8_t> image, const TrustSettings& trust,
                                  std::time_t now);
SignatureCheck verifyAuthenticode(const ImageReader& file, const TrustSettings& trust,
                                  std::time_t now);

// Verifies the file at `path` as of the current time.
SignatureCheck verifyFile(const std::filesystem::path& path, const TrustSettings& trust);

// Authenticode check of a file whose bytes arrive in order (a download on its way to disk):
// the SHA-256 image hash is computed as the bytes pass, the certificate table (bounded) is kept.
// Holds at most kMaxPeHeadersSize of headers, the table and a hash context.
class AuthenticodeStream {
 public:
  explicit AuthenticodeStream(TrustSettings trust);
  ~AuthenticodeStream();
  AuthenticodeStream(const AuthenticodeStream&) = delete;
  AuthenticodeStream& operator=(const AuthenticodeStream&) = delete;

  // The next bytes of the file, in order. False once the file can no longer pass (not a PE,
  // unsigned, certificate table over its limit or not at the end, sections with holes, ...);
  // the caller may stop early. Bytes fed after that are harmless and cheap.
  bool update(std::span<const std::uint8_t> bytes);
  // Whether update() can take `bytes` more without waiting for the hash's thread, waiting up
  // to `wait` for the room: a caller that must stay live waits in such slices.
  bool hasRoom(std::size_t bytes, std::chrono::milliseconds wait) const;
  // Forgets every byte given so far, to take a file again from its first byte (a download
  // that starts over); the trust stays.
  void restart();
  // The file's whole size as its headers tell it (the end of the certificate table), known
  // as soon as they have arrived: nothing before, and nothing once the file can't pass.
  std::optional<std::uint64_t> expectedSize() const;
  // After the last byte: the verdict as of `now`, the same as verifyAuthenticode's over the
  // same bytes. `wholeFile` is the finished file, read only when a signature's digest is
  // SHA-384 or SHA-512 rather than the SHA-256 taken on the way; without it (or when its size
  // differs from the bytes seen) such a signature fails as HashMismatch.
  SignatureCheck finish(std::time_t now, const ImageReader* wholeFile = nullptr);
  // Once update() has refused the file or finish() has failed it: the verdict, and what the
  // check learnt of the signer on the way.
  const SignatureDetail& detail() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmora
