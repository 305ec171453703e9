#include "squid.h"

#include <QProcess>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/uniquehandle.h"
#include "files.h"

namespace pelmora::testing {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";
// Tries with fresh ports when squid can't bind the ones it was given: squid can't take a
// socket bound by the test, so another program may take a free port in between.
constexpr int kStartTries = 4;

// A port free at this moment on 127.0.0.1 (0 when none could be had).
std::uint16_t freePort() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return socket &&
         ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// An htpasswd line for basic_ncsa_auth; the password goes to openssl on its input, never on a
// command line.
std::string passwordLine(const std::string& user, const std::string& password) {
  QProcess openssl;
  openssl.start("openssl", {"passwd", "-apr1", "-stdin"});
  if (!openssl.waitForStarted(10000)) return {};
  openssl.write(QByteArray::fromStdString(password + "\n"));
  openssl.closeWriteChannel();
  if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0) return {};
  return user + ":" + openssl.readAllStandardOutput().trimmed().toStdString() + "\n";
}

}  // namespace

Squid::Squid(const SquidConfig& config) {
  if (!dir_.isValid() || ::access(kSquid, X_OK) != 0) {
    error_ = dir_.isValid() ? "squid is not installed" : "no temporary folder";
    return;
  }
  const std::filesystem::path dir = dir_.path().toStdString();
  std::string passwords;
  for (const auto& [user, password] : config.users) {
    const std::string line = passwordLine(user, password);
    if (line.empty()) {
      error_ = "openssl passwd failed";
      return;
    }
    passwords += line;
  }
  if (!writeFile(dir / "passwd", passwords)) {
    error_ = "can't write the password file";
    return;
  }
  // Started as root, squid runs as Debian's "proxy" user, which must reach its folder.
  if (::geteuid() == 0) {
    const passwd* proxy = ::getpwnam("proxy");
    if (proxy == nullptr) {
      error_ = "no user \"proxy\" for squid to run as";
      return;
    }
    for (const auto& path : {dir, dir / "passwd"})
      if (::chown(path.c_str(), proxy->pw_uid, proxy->pw_gid) != 0) {
        error_ = "can't give squid its folder";
        return;
      }
  }
  for (int attempt = 0; attempt < kStartTries && !ok_; ++attempt) ok_ = start(config);
}

bool Squid::start(const SquidConfig& config) {
  const std::filesystem::path dir = dir_.path().toStdString();
  const std::string d = dir.string();
  openPort_ = freePort();
  authPort_ = freePort();
  std::string conf = R"(http_port 127.0.0.1:@OPEN@ name=open
http_port 127.0.0.1:@AUTH@ name=auth
pid_filename @DIR@/squid.pid
cache_log @DIR@/cache.log
access_log stdio:@DIR@/access.log
cache_store_log none
cache deny all
cache_mem 0 MB
coredump_dir @DIR@
visible_hostname pelmora-test
pinger_enable off
shutdown_lifetime 0 seconds
auth_param basic program @HELPER@ @DIR@/passwd
auth_param basic children 2 startup=1 idle=1
auth_param basic realm Pelmora test
# A wrong password's answer is not remembered from one case to the next.
auth_param basic credentialsttl 1 second
authenticate_ttl 0 seconds
acl authPort myportname auth
acl authed proxy_auth REQUIRED
acl loopback src 127.0.0.1
acl CONNECT method CONNECT
acl SSL_ports port @SSL_PORTS@
http_access deny CONNECT !SSL_ports
http_access deny authPort !authed
http_access allow loopback
http_access deny all
)";
  std::string sslPorts;
  for (const std::uint16_t port : config.connectPorts) sslPorts += std::to_string(port) + " ";
  // Port 0 is never asked for: with no port given, every CONNECT is refused.
  const std::pair<std::string, std::string> values[] = {
      {"@OPEN@", std::to_string(openPort_)},
      {"@AUTH@", std::to_string(authPort_)},
      {"@DIR@", d},
      {"@HELPER@", kBasicHelper},
      {"@SSL_PORTS@", sslPorts.empty() ? "0" : sslPorts}};
  for (const auto& [name, value] : values)
    for (std::size_t at = conf.find(name); at != std::string::npos; at = conf.find(name, at))
      conf.replace(at, name.size(), value);
  // Run as root, squid must hand itself to an unprivileged user.
  if (::geteuid() == 0) conf += "cache_effective_user proxy\n";
  if (openPort_ == 0 || authPort_ == 0 || openPort_ == authPort_ ||
      !writeFile(dir / "squid.conf", conf)) {
    error_ = "can't set squid up";
    return false;
  }
  std::filesystem::remove(dir / "cache.log");

  // A service name of its own: squid names its shared memory after it, and other squids
  // (another test program's, the system's) may run beside this one.
  const std::string service = "pelmora" + std::to_string(::getpid());
  if (!squid_.start({kSquid, "-N", "-n", service, "-f", d + "/squid.conf"})) {
    error_ = "fork failed";
    return false;
  }
  switch (squid_.waitUntil([&] { return accepts(openPort_) && accepts(authPort_); },
                           std::chrono::seconds(20))) {
    case Child::Readiness::Ready:
      return true;
    case Child::Readiness::Ended:
      error_ = "squid ended at start: " + startFailure(readFile(dir / "cache.log"));
      return false;
    case Child::Readiness::TimedOut:
      break;
  }
  error_ = "squid did not start: " + startFailure(readFile(dir / "cache.log"));
  squid_.stop();
  return false;
}

std::string Squid::accessLog() const {
  return readFile(std::filesystem::path(dir_.path().toStdString()) / "access.log");
}

}  // namespace pelmora::testing
