// HTTPS on Windows, against a TLS server in this program (tlschannel.h) presenting certificates
// that tests/win/sign-fixtures.sh made: the trust the build pins, and the system's, which is the
// ROOT store less the Disallowed store and nothing of OpenSSL's own places. CTest runs it under
// planted OpenSSL settings (hostile-openssl.sh) that would break every handshake, and would trust
// the rogue CA, were they read.
#include <doctest/doctest.h>

#include <winsock2.h>
// Before OpenSSL's headers, which undo the names wincrypt.h defines that clash with theirs.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/opensslptr.h"
#include "loopserver.h"
#include "net/httpclient.h"
#include "tlschannel.h"
#include "winsupport.h"

using pelmora::HttpClient;
using pelmora::HttpError;
using pelmora::testing::fixturesFolder;
using pelmora::testing::LoopServer;
using pelmora::testing::readFile;

namespace {

// The certificate of a PEM file in the current user's system store `store` (Root,
// Disallowed) for the object's life, as the user may put it there. The store is opened as the
// registry store it is: Wine keeps a change made through the system store's collection only
// while that is open.
class InSystemStore {
 public:
  InSystemStore(const wchar_t* store, const std::filesystem::path& pem) : name_(store) {
    const std::string content = readFile(pem);
    const pelmora::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const pelmora::X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
    unsigned char* der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : -1;
    const pelmora::OpenSslBytesPtr derOwner(der);
    if (length <= 0) return;
    der_.assign(der, der + length);
    const HCERTSTORE s = open();
    if (s == nullptr) return;
    added_ = ::CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der_.data(),
                                                static_cast<DWORD>(der_.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    ::CertCloseStore(s, 0);
  }
  ~InSystemStore() {
    if (!added_) return;
    const HCERTSTORE s = open();
    if (s == nullptr) return;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(s, c)) {
      if (c->cbCertEncoded == der_.size() &&
          std::equal(der_.begin(), der_.end(), c->pbCertEncoded)) {
        ::CertDeleteCertificateFromStore(::CertDuplicateCertificateContext(c));
        ::CertFreeCertificateContext(c);
        break;
      }
    }
    ::CertCloseStore(s, 0);
  }
  InSystemStore(const InSystemStore&) = delete;
  InSystemStore& operator=(const InSystemStore&) = delete;

  bool ok() const { return added_; }

 private:
  HCERTSTORE open() const {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                           name_);
  }

  const wchar_t* name_;
  std::vector<unsigned char> der_;
  bool added_ = false;
};

}  // namespace

TEST_CASE("HTTPS trusts the pinned CA, or the system's roots less what the system distrusts") {
  const auto fixtures = fixturesFolder();
  const auto pki = fixtures / L"pki";
  struct Row {
    const char* name;
    const wchar_t* server;  // the certificate's name; its key is pki/NAME.key
    bool pinned;            // the build pins tls-root.pem, else trusts the system's store
    std::vector<const wchar_t*> roots;       // put into the ROOT store
    std::vector<const wchar_t*> distrusted;  // put into the Disallowed store
    HttpError expected;
  };
  const Row rows[] = {
      {"the pinned CA", L"tls-server", true, {}, {}, HttpError::None},
      {"a root of the system", L"tls-server", false, {L"tls-root"}, {}, HttpError::None},
      {"a root of the system, the server's certificate distrusted",
       L"tls-server",
       false,
       {L"tls-root"},
       {L"tls-server"},
       HttpError::TlsCertificate},
      {"a root of the system, distrusted too",
       L"tls-server",
       false,
       {L"tls-root"},
       {L"tls-root"},
       HttpError::TlsCertificate},
      {"the pinned CA, the server's certificate distrusted by the system",
       L"tls-server",
       true,
       {},
       {L"tls-server"},
       HttpError::None},
      // Security level 2, as the Linux build's OpenSSL has it: no RSA key under 2048 bits.
      {"the pinned CA, the server's key too short",
       L"tls-weak",
       true,
       {},
       {},
       HttpError::TlsCertificate},
      // Where the planted settings put the rogue CA: OpenSSL's default places.
      {"a CA only OpenSSL's own places name",
       L"tls-rogue",
       false,
       {},
       {},
       HttpError::TlsCertificate},
  };
  for (const Row& row : rows) {
    const std::string name = row.name;
    CAPTURE(name);
    auto channels = pelmora::testing::tlsChannels(fixtures / (std::wstring(row.server) + L".pem"),
                                                  pki / (std::wstring(row.server) + L".key"));
    REQUIRE(channels);
    LoopServer server(
        [](const std::string&) {
          return std::string(
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n1.0.0.4");
        },
        std::move(channels));
    REQUIRE(server.port() != 0);
    std::vector<std::unique_ptr<InSystemStore>> placed;
    for (const wchar_t* root : row.roots)
      placed.push_back(
          std::make_unique<InSystemStore>(L"Root", fixtures / (std::wstring(root) + L".pem")));
    for (const wchar_t* certificate : row.distrusted)
      placed.push_back(std::make_unique<InSystemStore>(
          L"Disallowed", fixtures / (std::wstring(certificate) + L".pem")));
    for (const auto& p : placed) REQUIRE(p->ok());

    HttpClient client("https://" + server.host());
    if (row.pinned) client.setTlsTrust(readFile(fixtures / L"tls-root.pem"));
    std::string body;
    const HttpError result = client.get("/pelmora/versioninfo.asp", body, 100);
    CHECK(result == row.expected);
    if (row.expected == HttpError::None) CHECK(body == "1.0.0.4");
  }
}
