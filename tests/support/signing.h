// Authenticode signing fixtures for the tests and the demo: a throwaway test PKI (root,
// intermediate, code-signing leaves good and bad, time-stamping authorities) made with the
// `openssl` command in a temporary folder, and PE signing with `osslsigncode`. Nothing here
// touches the network; the keys live only as long as the SigningPki object.
#pragma once

#include <QTemporaryDir>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "authenticode.h"

namespace pelmora::testing {

// The certificate that signs. All of them are valid from 2020-01-01 to 2060-01-01 unless said.
enum class Signer {
  Publisher,             // leaf of the test root with code signing, CN = SigningPki::kPublisher
  ViaIntermediate,       // the same name, issued by an intermediate CA (embedded in the signature)
  OtherPublisher,        // leaf of the test root with code signing, another common name
  RogueRoot,             // leaf issued by a rogue root with the test root's subject (embedded)
  NoCodeSigningUsage,    // extended key usage extension with server authentication only
  NoEku,                 // no extended key usage extension at all
  Expired,               // valid only from 2020-01-01 to 2021-01-01
  CertificateAuthority,  // the publisher's name and code signing usage, but a CA certificate
};

// The RFC 3161 timestamp added by osslsigncode's built-in time-stamping authority.
enum class Timestamp {
  None,
  Good,      // TSA certificate of the test root with time stamping usage
  RogueTsa,  // TSA certificate issued by the rogue root
};
// (No TSA without time stamping usage: osslsigncode refuses to stamp with one.)

struct SignOptions {
  Signer signer = Signer::Publisher;
  std::string digest = "sha256";  // osslsigncode -h: sha1, sha256, sha384, sha512
  Timestamp timestamp = Timestamp::None;
  std::time_t timestampTime = 0;  // the token's genTime; 0 means now
  bool nest = false;              // add a nested signature to an already signed image
};

class SigningPki {
 public:
  static constexpr const char* kPublisher = "Pelmora Test Publisher";
  static constexpr std::time_t kExpiredNotAfter = 1609459200;  // 2021-01-01T00:00:00Z

  // Makes every key and certificate (a few dozen short openssl runs); check ok().
  SigningPki();

  bool ok() const { return ok_; }
  // What failed last, with the tool's output.
  const std::string& error() const { return error_; }
  std::filesystem::path folder() const;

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
  bool run(const char* program, const std::vector<std::string>& arguments);
  bool makeCertificate(const std::string& name, const std::string& subject,
                       const std::string& issuer, const std::string& extensions,
                       const std::string& start = "20200101000000Z",
                       const std::string& end = "20600101000000Z");
  std::filesystem::path path(const std::string& name) const;

  QTemporaryDir dir_;
  bool ok_ = false;
  std::string error_;
  unsigned counter_ = 0;
};

}  // namespace pelmora::testing
