// HTTPS fixtures for the tests: a throwaway TLS PKI (a test CA, server certificates good
// and bad, a CA nobody trusts) made with the `openssl` command in a temporary folder, and
// nginx serving a folder over TLS (and plain HTTP) on loopback ports the system picks. The
// keys live only as long as the TlsPki object; nginx only as long as the Nginx object.
#pragma once

#include <QTemporaryDir>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uniquehandle.h"
#include "child.h"
#include "testca.h"

namespace pelmora::testing {

// A server certificate, each for a P-256 key, valid 2020-01-01 to 2060-01-01 unless said.
enum class ServerCert {
  Good,            // issued by the test CA for DNS:localhost and IP:127.0.0.1
  WrongName,       // issued by the test CA for DNS:other.example only
  Expired,         // as Good, but valid only from 2020-01-01 to 2021-01-01
  SelfSigned,      // for DNS:localhost and IP:127.0.0.1, signed with its own key
  OtherCa,         // for DNS:localhost and IP:127.0.0.1, issued by a CA the tests never trust
  CommonNameOnly,  // issued by the test CA with the subject CN=localhost and no
                   // subjectAltName: a name only where no client may look for one
};

class TlsPki : public TestCa {
 public:
  // Makes every key and certificate (a few short openssl runs); check ok().
  TlsPki();

  // The test CA's certificate: the trust under which Good verifies.
  std::string caPem() const;
  // PEM files of a server certificate and its key.
  std::filesystem::path certificatePath(ServerCert cert) const;
  std::filesystem::path keyPath(ServerCert cert) const;

  // Makes `name`.pem and `name`.key: a certificate for DNS:localhost and IP:127.0.0.1 whose
  // subject is `subject` ("/CN=...", UTF-8 taken as it is), issued by the CA the tests never
  // trust, so that a client refuses it and reports that subject. False (see error()) when
  // openssl refuses it.
  bool makeRefusedCertificate(const std::string& name, const std::string& subject);
  std::filesystem::path certificatePath(const std::string& name) const;
  std::filesystem::path keyPath(const std::string& name) const;
};

// One listening port of an Nginx: TLS with a certificate, or plain HTTP.
struct Site {
  ServerCert cert = ServerCert::Good;
  bool tls = true;
  bool tls10Only = false;  // TLS 1.0 and nothing newer (and ciphers of security level 0)
  // Bytes a second each reply is held to, as nginx's limit_rate takes it ("50m"); empty: none.
  // nginx lets the first second's worth go at once.
  std::string limitRate = "";
};

class Nginx {
 public:
  // Serves `docroot` read-only on one loopback port per site, with keep-alive. The test binds
  // each port (port 0) and hands the listening sockets to nginx as it starts, so no other
  // program can take them in between.
  Nginx(const TlsPki& pki, const std::filesystem::path& docroot, const std::vector<Site>& sites);
  ~Nginx();  // stops nginx and waits for it
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // True once nginx answers on every port; else see error().
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::uint16_t port(std::size_t site) const { return ports_.at(site); }

 private:
  QTemporaryDir dir_;
  std::vector<UniqueFd> listeners_;
  std::vector<std::uint16_t> ports_;
  Child nginx_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace pelmora::testing
