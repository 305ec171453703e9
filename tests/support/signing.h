// Authenticode signing fixtures for the tests and the demo: a throwaway test PKI (root,
// intermediates, code-signing leaves good and bad, time-stamping authorities) made with the
// `openssl` command in a temporary folder, and PE signing with `osslsigncode`. Timestamps by
// authorities osslsigncode refuses to act as are made here with OpenSSL. Nothing here touches
// the network; the keys live only as long as the SigningPki object.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "image/authenticode.h"
#include "testca.h"

namespace pelmora::testing {

// The certificate that signs. All of them are valid from 2020-01-01 to 2060-01-01, have P-256
// keys and SHA-256 certificate signatures, and are issued by the test root, unless said.
enum class Signer {
  Publisher,             // leaf of the test root with code signing, CN = SigningPki::kPublisher
  ViaIntermediate,       // the same name, issued by an intermediate CA (embedded in the signature)
  OtherPublisher,        // leaf of the test root with code signing, another common name
  RogueRoot,             // leaf issued by a rogue root with the test root's subject (embedded)
  NoCodeSigningUsage,    // extended key usage extension with server authentication only
  NoEku,                 // no extended key usage extension at all
  Expired,               // valid only from 2020-01-01 to 2021-01-01
  CertificateAuthority,  // the publisher's name and code signing usage, but a CA certificate
  SelfStampingLeaf,      // code signing and time stamping usage (critical); valid 2020 only
  Sha1SignedLeaf,        // the root signed it with ECDSA-SHA1
  Md5SignedLeaf,         // issued with MD5 by an RSA-2048 intermediate (embedded)
  ViaRsaIntermediate,    // issued with SHA-256 by the same RSA-2048 intermediate (embedded)
  WeakRsaLeaf,           // a 1024-bit RSA key
  ServerAuthIntermediate,      // issued by an intermediate whose usage is server authentication
  CodeSigningIntermediate,     // issued by an intermediate whose usage is code signing
  NoDigitalSignatureKeyUsage,  // key usage nonRepudiation only
};

// The RFC 3161 timestamp, added by osslsigncode's built-in time-stamping authority. A TSA
// certificate has time stamping as its sole, critical usage unless said.
enum class Timestamp {
  None,
  Good,                        // TSA certificate of the test root
  RogueTsa,                    // TSA certificate issued by the rogue root
  ViaIntermediate,             // issued by the intermediate CA (no extended key usage)
  ViaCodeSigningIntermediate,  // issued by the intermediate whose usage is code signing
  SignersKey,                  // TSA certificate of the test root for Signer::Expired's key
  // osslsigncode refuses to stamp with these two, so the token is made here (stampHere):
  SelfStamped,       // the signer's own certificate and key (needs Signer::SelfStampingLeaf)
  NonCriticalUsage,  // TSA certificate of the test root, time stamping usage not critical
};

struct SignOptions {
  Signer signer = Signer::Publisher;
  std::string digest = "sha256";  // osslsigncode -h: sha1, sha256, sha384, sha512
  Timestamp timestamp = Timestamp::None;
  std::time_t timestampTime = 0;  // the token's genTime; 0 means now
  bool nest = false;              // add a nested signature to an already signed image
  // Make the token here with OpenSSL rather than by osslsigncode (implied for the timestamps
  // osslsigncode refuses); goes on the primary signature, so not with `nest`.
  bool stampHere = false;
};

class SigningPki : public TestCa {
 public:
  static constexpr const char* kPublisher = "Pelmora Test Publisher";
  static constexpr std::time_t kExpiredNotAfter = 1609459200;  // 2021-01-01T00:00:00Z

  // Makes every key and certificate (a few dozen short openssl runs); check ok().
  SigningPki();

  // The test root certificate as PEM: the anchor that verifies every good signature.
  std::string anchorPem() const;
  // The rogue root: the test root's subject name with another key. Never a good anchor.
  std::string rogueAnchorPem() const;
  // The intermediate CA that issues Signer::ViaIntermediate, for pinning it as the anchor.
  std::string intermediatePem() const;
  // The publisher name and anchor that a good signature passes.
  TrustSettings trust() const;
  // PEM files of a signer: its certificate followed by the chain osslsigncode embeds, and its key.
  std::filesystem::path certificatesPath(Signer signer) const;
  std::filesystem::path keyPath(Signer signer) const;

  // Signs the PE file `in` into `out` with osslsigncode; false (see error()) on failure.
  bool signFile(const std::filesystem::path& in, const std::filesystem::path& out,
                const SignOptions& options = {});
  // Signs an image held in memory; empty on failure.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> image,
                                 const SignOptions& options = {});

 private:
  // Adds to the signed file `file` an RFC 3161 token over its signature made by OpenSSL with
  // the certificates (signer first) and key of `tsa`, dated `genTime` (0: now).
  bool stamp(const std::filesystem::path& file, const std::string& tsa, std::time_t genTime);

  unsigned counter_ = 0;
};

// DER of Microsoft's RFC 3161 timestamp attribute type, 1.3.6.1.4.1.311.3.3.1.
inline constexpr std::uint8_t kTimestampAttributeOid[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                                          0x01, 0x82, 0x37, 0x03, 0x03, 0x01};

// The signed image with one more unsigned attribute on its signature's (first) signer: type
// `typeDer` (the DER of an OBJECT IDENTIFIER) with the values whose DER, concatenated, is
// `valuesDer`. The certificate table is rewritten to hold the grown signature. Unsigned
// attributes are covered by no signature, so the signature stays valid. Empty on failure.
std::vector<std::uint8_t> addUnsignedAttribute(std::span<const std::uint8_t> signedImage,
                                               std::span<const std::uint8_t> typeDer,
                                               std::span<const std::uint8_t> valuesDer);

}  // namespace pelmora::testing
