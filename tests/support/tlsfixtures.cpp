/*
 * Makes the certificates of a small TLS PKI and runs nginx with them on loopback ports. TlsPki
 * issues two CAs and then the leaves, under fixed file names that certName maps the enum to. Nginx
 * opens a listening socket per site, writes a configuration naming the same ports, and starts the
 * program with the descriptors passed in its environment. It then waits for the pid file before
 * setting ok_. The PKI must outlive nginx's start, since the configuration refers to its files by
 * path.
 */
#include "tlsfixtures.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "files.h"

// POSIX leaves this declaration to the program; the Nginx constructor copies the environment from
// it.
extern char** environ;

namespace pelmora::testing {
namespace {

// The certificates of the TLS test PKI, by the extensions they carry.
constexpr const char* kExtensions = R"(
[ ext_ca ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ ext_server ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[ ext_other_name ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[ ext_no_names ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
)";

// These names must match the ones the TlsPki constructor issues under, as the paths of
// certificates and keys are built from them.
const char* certName(ServerCert cert) {
  switch (cert) {
    case ServerCert::Good:
      return "good";
    case ServerCert::WrongName:
      return "wrong-name";
    case ServerCert::Expired:
      return "expired";
    case ServerCert::SelfSigned:
      return "self-signed";
    case ServerCert::OtherCa:
      return "other-ca-leaf";
    case ServerCert::CommonNameOnly:
      return "common-name-only";
  }
  return "good";
}

// nginx as installed by Debian, or the first one on the PATH.
std::string nginxProgram() {
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  // Takes one PATH entry per round. For "/usr/bin:/opt/bin" the colon is at 8, so "/usr/bin/nginx"
  // is tried and 9 characters are dropped. The last entry has no colon: substr up to npos takes
  // all that is left, and the loop ends after it.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/nginx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

TlsPki::TlsPki() : TestCa(kExtensions) {
  // Keeps the error that the base class has already set.
  if (!ok_) return;
  auto make = [this](const std::string& name, const std::string& issuer,
                     const std::string& extensions, const Issue& issue = {}) {
    return makeCertificate(name, "/CN=Pelmora TLS test " + name, issuer, extensions, issue);
  };
  // The order matters: both CAs must exist before the leaves they sign. The chain stops at the
  // first failure, so error() tells of that one. The last certificate bypasses `make`, because its
  // common name must be exactly localhost.
  ok_ = make("ca", "", "ext_ca") && make("other-ca", "", "ext_ca") &&
        make("good", "ca", "ext_server") && make("wrong-name", "ca", "ext_other_name") &&
        make("expired", "ca", "ext_server", {.end = "20210101000000Z"}) &&
        make("self-signed", "", "ext_server") && make("other-ca-leaf", "other-ca", "ext_server") &&
        makeCertificate("common-name-only", "/CN=localhost", "ca", "ext_no_names");
}

std::string TlsPki::caPem() const { return readFile(path("ca.pem")); }

std::filesystem::path TlsPki::certificatePath(ServerCert cert) const {
  return certificatePath(certName(cert));
}

std::filesystem::path TlsPki::keyPath(ServerCert cert) const { return keyPath(certName(cert)); }

// Needs the other-ca files, so call it only when ok() is true. A failure here sets error() but
// leaves ok() as it was.
bool TlsPki::makeRefusedCertificate(const std::string& name, const std::string& subject) {
  return makeCertificate(name, subject, "other-ca", "ext_server");
}

// Only builds the path: a name that was never issued gives a path to no file.
std::filesystem::path TlsPki::certificatePath(const std::string& name) const {
  return path(name + ".pem");
}

std::filesystem::path TlsPki::keyPath(const std::string& name) const { return path(name + ".key"); }

Nginx::Nginx(const TlsPki& pki, const std::filesystem::path& docroot,
             const std::vector<Site>& sites) {
  const std::string program = nginxProgram();
  if (!dir_.isValid() || program.empty()) {
    error_ = program.empty() ? "nginx is not installed" : "no temporary folder";
    return;
  }
  const std::filesystem::path dir = dir_.path().toStdString();
  // Inherited by nginx (no close-on-exec), named in its NGINX variable as "fd;fd;...;".
  std::string inherited = "NGINX=";
  std::string servers;
  for (const Site& site : sites) {
    // The port in the zeroed address is 0, so the system picks a free one at bind, and getsockname
    // reads it back.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error_ = "can't open a loopback port";
      return;
    }
    const std::uint16_t port = ntohs(address.sin_port);
    // The child has the same descriptor numbers, so sockets 7 and 9 are passed as "NGINX=7;9;".
    inherited += std::to_string(listener.get()) + ";";
    ports_.push_back(port);
    // Held in the object because the socket must still be open when nginx is started, after this
    // loop. Both vectors grow together, in the order of `sites`, which is the index port() takes.
    listeners_.push_back(std::move(listener));

    // nginx matches an inherited socket to a listen directive by its address, so this must be
    // exactly the address bound above; otherwise nginx would try to open a socket of its own.
    servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               (site.tls ? " ssl" : "") + ";\n    root " + docroot.string() + ";\n";
    if (site.tls) {
      servers += "    ssl_certificate " + pki.certificatePath(site.cert).string() + ";\n" +
                 "    ssl_certificate_key " + pki.keyPath(site.cert).string() + ";\n";
    }
    // OpenSSL 3 allows TLS 1.0 only at security level 0.
    if (site.tls10Only)
      servers += "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n";
    if (!site.limitRate.empty()) servers += "    limit_rate " + site.limitRate + ";\n";
    servers += "  }\n";
  }
  // With "daemon off" nginx stays the process that was started, so that nginx_ can watch and stop
  // it. The temporary paths lead into the folder because nginx creates those directories at start,
  // and its built-in defaults may not be writable for the user running the tests.
  const std::string d = dir.string();
  // Started as root, nginx would run its worker as nobody, who can't read the test folders.
  const std::string config = std::string("daemon off;\n") +
                             (::geteuid() == 0 ? "user root root;\n" : "") +
                             "worker_processes 1;\n"
                             "error_log " +
                             d + "/error.log notice;\npid " + d +
                             "/nginx.pid;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                             "  keepalive_requests 1000;\n" +
                             "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                             "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " +
                             d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + servers + "}\n";
  if (!writeFile(dir / "nginx.conf", config)) {
    error_ = "can't write nginx.conf";
    return;
  }

  // An NGINX variable already in the environment is left out, so that the child sees only the list
  // made here.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 6) != "NGINX=") env.emplace_back(*e);
  env.push_back(inherited);
  // -e sends messages from before the configuration is read to the same log that the failure texts
  // below are taken from.
  if (!nginx_.start({program, "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf"},
                    std::move(env))) {
    error_ = "fork failed";
    return;
  }
  // Connections already wait in the listeners' queues; nginx serves them once it runs. It has
  // read its configuration and taken the sockets when it writes its pid file.
  switch (nginx_.waitUntil([&] { return std::filesystem::exists(dir / "nginx.pid"); },
                           std::chrono::seconds(20))) {
    case Child::Readiness::Ready:
      ok_ = true;
      return;
    case Child::Readiness::Ended:
      error_ = "nginx ended at start: " + startFailure(readFile(dir / "error.log"));
      return;
    case Child::Readiness::TimedOut:
      break;
  }
  // Reached only on a timeout; ok_ stays false, and the process is left to the destruction of
  // nginx_.
  error_ = "nginx did not start: " + startFailure(readFile(dir / "error.log"));
}

// Members are destroyed in reverse order of declaration: nginx_ goes before the listeners and
// before the folder that nginx writes its log and pid file in.
Nginx::~Nginx() = default;

}  // namespace pelmora::testing
