// A throwaway certificate authority for the tests: keys and certificates made with the
// `openssl` command (`openssl ca`, which gives certificates the explicit validity dates that
// expired and timestamped cases need) in a temporary folder that lives as long as the object.
// Nothing here touches the network. The signing and the TLS fixtures build on it.
#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

class TestCa {
 public:
  struct Issue {
    std::string start = "20200101000000Z";
    std::string end = "20600101000000Z";
    std::string key = "ec";         // "ec" (P-256), "rsa:BITS", or the name of a key to reuse
    std::string digest = "sha256";  // of the issuer's signature
  };

  bool ok() const { return ok_; }
  // What failed last, with the tool's output.
  const std::string& error() const { return error_; }
  std::filesystem::path folder() const;

 protected:
  // Sets up the folder; `extensionSections` are the configuration sections ("[ ext_... ]")
  // that the certificates to be made name.
  explicit TestCa(std::string_view extensionSections);

  std::filesystem::path path(const std::string& name) const;
  // Makes `name`.key and `name`.pem for `subject` ("/CN=..."), issued by the certificate
  // `issuer` (empty: self-signed) with the extensions of section `extensions`.
  bool makeCertificate(const std::string& name, const std::string& subject,
                       const std::string& issuer, const std::string& extensions,
                       const Issue& issue);
  bool makeCertificate(const std::string& name, const std::string& subject,
                       const std::string& issuer, const std::string& extensions) {
    return makeCertificate(name, subject, issuer, extensions, Issue{});
  }
  // Runs `program` in the folder; false, with its output in error(), unless it succeeds.
  bool run(const char* program, const std::vector<std::string>& arguments);

  bool ok_ = false;
  std::string error_;

 private:
  QTemporaryDir dir_;
};

}  // namespace pelmora::testing
