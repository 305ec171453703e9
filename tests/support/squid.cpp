#include "squid.h"

#include <QProcess>

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
  std::string sslPorts;
  for (const std::uint16_t port : config.connectPorts) sslPorts += " " + std::to_string(port);
  const std::string conf =
      "http_port 127.0.0.1:" + std::to_string(openPort_) + " name=open\n" +
      "http_port 127.0.0.1:" + std::to_string(authPort_) + " name=auth\n" + "pid_filename " + d +
      "/squid.pid\n" + "cache_log " + d + "/cache.log\n" + "access_log stdio:" + d +
      "/access.log\n" +
      "cache_store_log none\n"
      "cache deny all\n"
      "cache_mem 0 MB\n"
      "coredump_dir " +
      d + "\n" + (::geteuid() == 0 ? "cache_effective_user proxy\n" : "") +
      "visible_hostname pelmora-test\n"
      "pinger_enable off\n"
      "shutdown_lifetime 0 seconds\n"
      "auth_param basic program " +
      kBasicHelper + " " + d + "/passwd\n" +
      "auth_param basic children 2 startup=1 idle=1\n"
      "auth_param basic realm Pelmora test\n"
      // squid's answers to a wrong password are not to be remembered between cases.
      "auth_param basic credentialsttl 1 second\n"
      "authenticate_ttl 0 seconds\n"
      "acl authPort myportname auth\n"
      "acl authed proxy_auth REQUIRED\n"
      "acl loopback src 127.0.0.1\n"
      "acl CONNECT method CONNECT\n" +
      (sslPorts.empty() ? "" : "acl SSL_ports port" + sslPorts + "\n") +
      (sslPorts.empty() ? "http_access deny CONNECT\n" : "http_access deny CONNECT !SSL_ports\n") +
      "http_access deny authPort !authed\n"
      "http_access allow loopback\n"
      "http_access deny all\n";
  if (openPort_ == 0 || authPort_ == 0 || openPort_ == authPort_ ||
      !writeFile(dir / "squid.conf", conf)) {
    error_ = "can't set squid up";
    return false;
  }
  std::filesystem::remove(dir / "cache.log");

  // A service name of its own: squid names its shared memory after it, and other squids
  // (another test program's, the system's) may run beside this one.
  const std::string service = "pelmora" + std::to_string(::getpid());
  std::vector<std::string> args = {kSquid, "-N", "-n", service, "-f", d + "/squid.conf"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // squid goes with the test, even when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "squid ended at start: " + readFile(dir / "cache.log");
      return false;
    }
    if (accepts(openPort_) && accepts(authPort_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "squid did not start: " + readFile(dir / "cache.log");
  stop();
  return false;
}

void Squid::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Squid::~Squid() { stop(); }

std::string Squid::accessLog() const {
  return readFile(std::filesystem::path(dir_.path().toStdString()) / "access.log");
}

}  // namespace pelmora::testing
