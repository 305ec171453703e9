// A real HTTP proxy for the tests: squid from Debian's package, run in the foreground from a
// configuration written into a temporary folder (no disk cache, its logs and pid file there),
// on two loopback ports: one open to loopback, one that asks for Basic authentication. Its
// password file is made at run time from the users the test names. Started once per test
// program (squid takes a fraction of a second to start); stopped by the destructor.
#pragma once

#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

namespace pelmora::testing {

struct SquidConfig {
  // CONNECT is allowed to these ports only; squid refuses a tunnel to any other (403).
  std::vector<std::uint16_t> connectPorts;
  // Users of the authenticating port, name and password.
  std::vector<std::pair<std::string, std::string>> users;
};

class Squid {
 public:
  explicit Squid(const SquidConfig& config);
  ~Squid() = default;  // stops squid and waits for it
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // True once squid accepts connections on both ports; else see error().
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::uint16_t openPort() const { return openPort_; }
  std::uint16_t authPort() const { return authPort_; }
  // squid's access log so far: one line per request it handled.
  std::string accessLog() const;

 private:
  bool start(const SquidConfig& config);

  // Under /tmp whatever TMPDIR says: squid runs as another user, who must reach its folder.
  QTemporaryDir dir_{"/tmp/pelmora-squid-XXXXXX"};
  Child squid_;  // goes before the folder it writes in
  std::uint16_t openPort_ = 0;
  std::uint16_t authPort_ = 0;
  bool ok_ = false;
  std::string error_;
};

}  // namespace pelmora::testing
